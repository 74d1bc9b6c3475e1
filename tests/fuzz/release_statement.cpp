// The reader of signed statements (release.sig, latest.sig), with the seeds' key trusted: whatever the
// input, a statement is either refused or holds for exactly what was expected of it.
#include "core/release_signature.hpp"
#include "fuzz_input.hpp"

using vaelora::fuzz::require;

namespace {

// The public key that signed the seeds in corpus/release_statement.
constexpr const char* SEED_KEY = "Fshw2Z0N/H1qUYmD/sHX7URj32H7PY3WCxi3Bu2v6FQ=";
// A time inside the seeds' validity.
constexpr std::uint64_t NOW = 1'800'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const vaelora::TrustedKeys keys{{SEED_KEY}, {}};
    const auto text = vaelora::fuzz::as_text(data, size);
    for (const std::uint64_t accepted_at : {std::uint64_t{0}, NOW + 1}) {
        auto opened =
            vaelora::open_statement(text, {keys, vaelora::GAME_RELEASE_KIND, "linux", NOW, accepted_at});
        if (!opened) {
            require(opened.error().kind() == vaelora::ErrorKind::json ||
                        opened.error().kind() == vaelora::ErrorKind::network_other,
                    "a refusal of another kind");
            continue;
        }
        const auto& statement = opened->statement;
        require(opened->key == SEED_KEY, "accepted with a key not trusted");
        require(statement.kind == vaelora::GAME_RELEASE_KIND && statement.platform == "linux",
                "accepted for another kind or platform");
        require(statement.published_at < statement.expires_at && statement.expires_at > NOW &&
                    statement.expires_at > accepted_at &&
                    statement.published_at <= NOW + vaelora::MAX_CLOCK_AHEAD_SECONDS,
                "accepted with times that cannot hold");
    }
    return 0;
}
