/*
 * Fills the compact records of a manifest's file list and turns them back into text. The setters
 * write to the last record, so add_entry must come before them; a path goes to the end of the
 * shared text and the record keeps its offset and length. set_sha256 chooses between 32 packed
 * bytes and the kept text and marks the choice in the top bit of path_length, which sha256,
 * entry_json_length and append_entry_json test before they read a digest.
 */
#include "catalogue/manifest_files.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "core/json_text.hpp"
#include "core/sha256.hpp"

namespace vaelora {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// The value of each lower-case hexadecimal digit; -1 for every other byte.
constexpr auto LOWER_HEX_VALUES = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (int c = '0'; c <= '9'; ++c) {
        values[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
    }
    for (int c = 'a'; c <= 'f'; ++c) {
        values[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
    }
    return values;
}();

int lower_hex_value(char c) {
    return LOWER_HEX_VALUES[static_cast<unsigned char>(c)];
}

// The fixed parts of an entry's JSON; entry_json_length must count exactly what append_entry_json
// writes, so a change to one belongs in the other.
constexpr std::string_view PATH_KEY = "{\"path\":";
constexpr std::string_view SIZE_KEY = ",\"size\":";
constexpr std::string_view SHA_KEY = ",\"sha256\":";

// 0 gives 1; 1234 is divided three times and gives 4.
std::size_t decimal_length(std::uint64_t value) {
    std::size_t length = 1;
    while (value >= 10) {
        value /= 10;
        ++length;
    }
    return length;
}

}  // namespace

ManifestFiles::ManifestFiles(std::initializer_list<FileEntry> entries) {
    for (const auto& entry : entries) {
        push_back(entry);
    }
}

void ManifestFiles::add_entry() {
    // The default path_length has AS_TEXT set and length 0, so an entry whose digest is never set
    // reads back as the empty text, not as 64 zeros.
    Record record;
    record.path_at = static_cast<std::uint32_t>(m_paths.size());
    m_records.push_back(record);
}

bool ManifestFiles::set_path(std::string_view path) {
    // Subtracting from the limit cannot overflow as adding the sizes could, and the limit keeps
    // offsets within 32 bits.
    if (path.size() > MAX_PATH_BYTES - m_paths.size()) {
        return false;
    }
    Record& record = m_records.back();
    record.path_at = static_cast<std::uint32_t>(m_paths.size());
    // A digest set before the path has already decided the top bit, so it is carried over.
    record.path_length = (record.path_length & AS_TEXT) | static_cast<std::uint32_t>(path.size());
    m_paths.append(path);
    return true;
}

void ManifestFiles::set_sha256(std::string_view text) {
    Record& record = m_records.back();
    bool canonical = text.size() == 64;
    if (canonical) {
        // Every digit's value or-ed together: negative when any byte is not a lower-case digit.
        int all = 0;
        for (std::size_t i = 0; i < 32; ++i) {
            const int high = lower_hex_value(text[2 * i]);
            const int low = lower_hex_value(text[2 * i + 1]);
            all |= high | low;
            // The digits "af" give 10 << 4 | 15 = 0xAF. A -1 among them writes a meaningless byte,
            // which the reset below clears.
            record.digest[i] = static_cast<std::uint8_t>((high << 4) | (low & 0xF));
        }
        canonical = all >= 0;
    }
    if (canonical) {
        record.path_length &= LENGTH_MASK;
        return;
    }
    record.digest = {};
    record.path_length |= AS_TEXT;
    if (!text.empty()) {
        // Only the last entry is ever written, so the indexes ascend, as digest_text's binary
        // search needs.
        m_texts.emplace_back(m_records.size() - 1, std::string(text));
    }
}

void ManifestFiles::push_back(const FileEntry& entry) {
    add_entry();
    (void)set_path(entry.path);
    set_size(entry.size);
    set_sha256(entry.sha256);
}

std::string_view ManifestFiles::digest_text(std::size_t i) const {
    auto it = std::lower_bound(m_texts.begin(), m_texts.end(), i,
                               [](const auto& kept, std::size_t index) { return kept.first < index; });
    return it != m_texts.end() && it->first == i ? std::string_view(it->second) : std::string_view();
}

std::string ManifestFiles::sha256(std::size_t i) const {
    const Record& record = m_records[i];
    if ((record.path_length & AS_TEXT) != 0) {
        return std::string(digest_text(i));
    }
    std::string text(64, '0');
    for (std::size_t b = 0; b < 32; ++b) {
        text[2 * b] = HEX[record.digest[b] >> 4];
        text[2 * b + 1] = HEX[record.digest[b] & 0xF];
    }
    return text;
}

bool ManifestFiles::digest_matches(std::size_t i, std::string_view computed_lower_hex) const {
    // The qualified name reaches the free function, which this member's name hides.
    return vaelora::digest_matches(sha256(i), computed_lower_hex);
}

FileEntry ManifestFiles::entry(std::size_t i) const {
    return FileEntry{std::string(path(i)), file_size(i), sha256(i)};
}

std::size_t ManifestFiles::entry_json_length(std::size_t i) const {
    const bool as_text = (m_records[i].path_length & AS_TEXT) != 0;
    // 66 is 64 digits and two quotes; the last 1 is the closing brace.
    return PATH_KEY.size() + json_string_length(path(i)) + SIZE_KEY.size() + decimal_length(file_size(i)) +
           SHA_KEY.size() + (as_text ? json_string_length(digest_text(i)) : 66) + 1;
}

void ManifestFiles::append_entry_json(std::string& out, std::size_t i) const {
    out += PATH_KEY;
    append_json_string(out, path(i));
    out += SIZE_KEY;
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room.
    char digits[20];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), file_size(i)).ptr;
    out.append(digits, static_cast<std::size_t>(written - digits));
    out += SHA_KEY;
    if ((m_records[i].path_length & AS_TEXT) != 0) {
        append_json_string(out, digest_text(i));
    } else {
        std::array<char, 66> quoted{};
        quoted.front() = '"';
        for (std::size_t b = 0; b < 32; ++b) {
            quoted[1 + 2 * b] = HEX[m_records[i].digest[b] >> 4];
            quoted[2 + 2 * b] = HEX[m_records[i].digest[b] & 0xF];
        }
        quoted.back() = '"';
        out.append(quoted.data(), quoted.size());
    }
    out += '}';
}

bool operator==(const ManifestFiles& a, const ManifestFiles& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Compares what reads back, not the records, since a path's offset depends on what was
        // appended before it.
        if (a.path(i) != b.path(i) || a.file_size(i) != b.file_size(i) || a.sha256(i) != b.sha256(i)) {
            return false;
        }
    }
    return true;
}

}  // namespace vaelora
