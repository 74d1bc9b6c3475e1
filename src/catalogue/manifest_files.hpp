#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/file_entry.hpp"

namespace vaelora {

// The files of a manifest in compact records: all paths in one text, each digest as its 32 bytes, each size
// as 8. A release of a million files fits in about 80 MiB this way, a fraction of one string object per
// field. A digest not written as 64 lower-case hexadecimal characters (upper case, or not a digest at all)
// is kept as its text, so that every value reads back exactly as the manifest wrote it.
class ManifestFiles {
  public:
    // The most bytes all paths together may hold.
    static constexpr std::size_t MAX_PATH_BYTES = 0xFFFF'FFFFU;

    ManifestFiles() = default;
    ManifestFiles(std::initializer_list<FileEntry> entries);

    // Building, in manifest order: a new last entry (empty path and digest, size 0), then its fields in any
    // order. set_path fails (returns false) when the paths would pass MAX_PATH_BYTES.
    void add_entry();
    [[nodiscard]] bool set_path(std::string_view path);
    void set_size(std::uint64_t size) { m_records.back().size = size; }
    void set_sha256(std::string_view text);
    void push_back(const FileEntry& entry);

    [[nodiscard]] std::size_t size() const { return m_records.size(); }
    [[nodiscard]] bool empty() const { return m_records.empty(); }

    [[nodiscard]] std::string_view path(std::size_t i) const {
        const Record& r = m_records[i];
        return std::string_view(m_paths).substr(r.path_at, r.path_length & LENGTH_MASK);
    }
    [[nodiscard]] std::uint64_t file_size(std::size_t i) const { return m_records[i].size; }
    // The digest's text as the manifest wrote it.
    [[nodiscard]] std::string sha256(std::size_t i) const;
    // The digest comparison rule (core/sha256.hpp) against the text as written.
    [[nodiscard]] bool digest_matches(std::size_t i, std::string_view computed_lower_hex) const;
    [[nodiscard]] FileEntry entry(std::size_t i) const;

    // Entry i as the JSON object {"path", "size", "sha256"}, exactly as to_json(entry(i)) dumps.
    [[nodiscard]] std::size_t entry_json_length(std::size_t i) const;
    void append_entry_json(std::string& out, std::size_t i) const;

    friend bool operator==(const ManifestFiles& a, const ManifestFiles& b);

  private:
    // The top bit of path_length: the digest is kept as text in m_texts.
    static constexpr std::uint32_t AS_TEXT = 0x8000'0000U;
    static constexpr std::uint32_t LENGTH_MASK = 0x7FFF'FFFFU;

    struct Record {
        std::uint64_t size = 0;
        std::uint32_t path_at = 0;
        std::uint32_t path_length = AS_TEXT;
        std::array<std::uint8_t, 32> digest{};
    };

    [[nodiscard]] std::string_view digest_text(std::size_t i) const;

    std::string m_paths;
    std::vector<Record> m_records;
    // (entry, text) for digests kept as text, in entry order; an entry without one has the empty text.
    std::vector<std::pair<std::size_t, std::string>> m_texts;
};

}  // namespace vaelora
