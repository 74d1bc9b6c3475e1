#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/manifest_files.hpp"
#include "core/error.hpp"

// Reading manifest.json: strictly (every key required, a repeated key, a wrong type, a fractional or
// negative size, anything after the document, a leading byte-order mark or nesting deeper than
// MAX_JSON_DEPTH are JSON errors; a record may also be written as an array of its values in field order),
// from a whole text or from pieces as they arrive, never holding more than the current piece and the records.
namespace vaelora {

struct Manifest {
    std::string version;
    std::string generated_at;
    std::string hash;
    ManifestFiles files;

    friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Told about a manifest's entries while it is read, so that work on them can start before the whole text has
// arrived: restart() when a reading begins (whatever was told before is void: the text is read again from its
// start), then entries() with the records read so far, each time some ENTRIES_PER_REPORT more entries are
// complete. Called on the reading thread; nothing told counts unless the reading succeeds.
class ManifestObserver {
  public:
    static constexpr std::size_t ENTRIES_PER_REPORT = 1024;

    virtual ~ManifestObserver() = default;
    virtual void restart() = 0;
    virtual void entries(const ManifestFiles& files) = 0;
};

// Yields each piece of a text in turn (blocking as it must), each valid until the next call, an empty piece
// at the end.
using ManifestPieces = std::function<std::string_view()>;

// The full reader over a whole text.
[[nodiscard]] std::expected<Manifest, LauncherError> parse_manifest(std::string_view text);
// The full reader over a text that arrives in pieces.
[[nodiscard]] std::expected<Manifest, LauncherError> read_manifest(ManifestPieces next_piece,
                                                                   ManifestObserver* observer = nullptr);

// The same records by a quicker route that takes the text only in its plain form (sizes as plain unsigned
// integers, no surrogate escapes, no error of any kind): nothing when the text needs the full reader, which
// must then read it from its start. Whatever it returns, the full reader returns for the same text.
[[nodiscard]] std::optional<Manifest> read_plain_manifest(const ManifestPieces& next_piece,
                                                          ManifestObserver* observer = nullptr);

// A manifest's text that the reader may need to read twice: the quick route first, then, where the text is
// not plain, the full reader from its first byte again.
class ManifestSource {
  public:
    virtual ~ManifestSource() = default;
    // The next piece, valid until the next call; empty at the end of the text, and early once lost().
    virtual std::string_view next() = 0;
    // Whether the text can be read again at all: a source that never can is read by the full reader alone.
    [[nodiscard]] virtual bool rereadable() const = 0;
    // Starts over at the text's first byte.
    virtual void rewind() = 0;
    // The text could not be given whole (a stored copy that fails to read back): nothing read counts.
    [[nodiscard]] virtual bool lost() const = 0;
};

// What reading a source gave: the manifest or the full reader's error, or, when the source could not give
// the text whole (`source_lost`), neither: the text must be fetched anew.
struct ManifestReading {
    std::expected<Manifest, LauncherError> manifest;
    bool source_lost = false;
};

// Reads `source` by the quick route and falls back to the full reader from the start (see ManifestSource).
[[nodiscard]] ManifestReading read_manifest(ManifestSource& source, ManifestObserver* observer = nullptr);

}  // namespace vaelora
