#!/usr/bin/env bash
# Fails when a source differs from the repository's formatting: clang-format (.clang-format) over the C++ of
# src/, tools/ and tests/, Prettier (frontend/.prettierrc) over the page and the README. Changes nothing;
# `clang-format -i <file>` and `cd frontend && npm run format` apply the formatting.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
mapfile -t cpp < <(git ls-files --cached --others --exclude-standard -- 'src/*.cpp' 'src/*.hpp' 'tools/*.cpp' \
    'tools/*.hpp' 'tests/*.cpp' 'tests/*.hpp')
if [ "${#cpp[@]}" -gt 0 ]; then
    clang-format --dry-run --Werror "${cpp[@]}" || status=1
fi
(cd frontend && npx --no-install prettier --check --log-level warn . ../README.md) || status=1
if [ "$status" = 0 ]; then
    echo "formatting: ${#cpp[@]} C++ files, the page and the README as formatted"
else
    echo "formatting: the files above differ from the repository's formatting"
fi
exit "$status"
