#!/usr/bin/env bash
# Renders the launcher's icon from vaelora-launcher.svg: the PNG sizes (the 32 x 32 one is compiled into the
# window) and the Windows icon file, whose six images are stored PNG-compressed. Needs rsvg-convert, python3.
set -euo pipefail
cd "$(dirname "$0")"
sizes=(16 24 32 48 64 256)
for s in "${sizes[@]}"; do
    rsvg-convert -w "$s" -h "$s" vaelora-launcher.svg -o "vaelora-launcher-$s.png"
done
python3 - "${sizes[@]}" <<'PY'
import struct, sys
sizes = [int(s) for s in sys.argv[1:]]
images = [open(f"vaelora-launcher-{s}.png", "rb").read() for s in sizes]
header = struct.pack("<HHH", 0, 1, len(images))
offset = 6 + 16 * len(images)
entries = b""
for size, data in zip(sizes, images):
    dim = 0 if size >= 256 else size  # 0 stands for 256
    entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
with open("../windows/vaelora-launcher.ico", "wb") as out:
    out.write(header + entries + b"".join(images))
PY
