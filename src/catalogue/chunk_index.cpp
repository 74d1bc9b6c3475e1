/*
 * Converts a chunk index to and from its little-endian bytes, with the fields written and read in
 * the same order. Writing checks nothing. Reading first checks the expected digest's text, the
 * overall length and the magic, then read_header compares the header with the manifest entry, the
 * count is matched to the remaining bytes, and read_chunks takes the records. One FieldReader
 * carries the position through these steps, so each must consume exactly its own fields before the
 * next begins.
 */
#include "catalogue/chunk_index.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace vaelora {

namespace {

constexpr char MAGIC[4] = {'V', 'C', 'D', 'X'};

// The least significant byte goes first whatever the host's byte order: 72 becomes 48 00 00 00 in
// hexadecimal.
void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

void put_u64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

template <std::size_t N>
void put_digest(std::string& out, const std::array<std::uint8_t, N>& digest) {
    for (const std::uint8_t b : digest) {
        out.push_back(static_cast<char>(b));
    }
}

// Reads fixed-size fields from a span whose length the caller has already checked.
class FieldReader {
  public:
    explicit FieldReader(std::span<const std::byte> bytes) : m_bytes(bytes) {}

    std::uint32_t u32() { return static_cast<std::uint32_t>(little_endian(4)); }
    std::uint64_t u64() { return little_endian(8); }
    template <class Digest>
    Digest digest() {
        Digest digest{};
        for (auto& b : digest) {
            b = std::to_integer<std::uint8_t>(m_bytes[m_at++]);
        }
        return digest;
    }
    void skip(std::size_t count) { m_at += count; }

  private:
    std::uint64_t little_endian(int count) {
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i) {
            // Each byte is widened to 64 bits before the shift, which for the upper bytes would
            // overrun an int. The bytes 10 27 00 00 give 16 + 39 * 256 = 10000.
            value |= std::to_integer<std::uint64_t>(m_bytes[m_at++]) << (8 * i);
        }
        return value;
    }

    std::span<const std::byte> m_bytes;
    std::size_t m_at = 0;
};

LauncherError refused(const std::string& why) {
    return LauncherError::other("chunk index: " + why);
}

}  // namespace

std::uint64_t chunk_index_max_size(std::uint64_t file_size) {
    // Dividing first keeps the sum from overflowing for any 64-bit size. A file of 1,000,000 bytes
    // allows 72 + 10,000 = 10,072 bytes, room for 500 records.
    return CHUNK_INDEX_HEADER_SIZE + file_size / 100;
}

std::string chunk_index_name(std::string_view file_sha256_hex) {
    std::string name = "index/";
    for (const char c : file_sha256_hex) {
        // Either spelling of a digest must give the same name, so A to Z are lowered by
        // arithmetic, free of the locale. Other characters pass through unchecked.
        name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    name += ".cdx2";
    return name;
}

std::string write_chunk_index(const ChunkIndex& index) {
    std::string out;
    // This is the exact final size, so the appends below do not reallocate: three chunks take 72 +
    // 60 = 132 bytes.
    out.reserve(CHUNK_INDEX_HEADER_SIZE + index.chunks.size() * CHUNK_INDEX_RECORD_SIZE);
    out.append(MAGIC, sizeof MAGIC);
    put_u32(out, CHUNK_INDEX_FORMAT_VERSION);
    put_u32(out, index.parameters.algorithm);
    put_u32(out, index.parameters.min_size);
    put_u32(out, index.parameters.average_size);
    put_u32(out, index.parameters.max_size);
    put_u64(out, index.file_size);
    put_digest(out, index.file_sha256);
    put_u64(out, index.chunks.size());
    for (const ChunkRecord& chunk : index.chunks) {
        // The offset is not written. read_chunks rebuilds it from the sizes, so the records must
        // be in file order and without gaps.
        put_u32(out, chunk.size);
        put_digest(out, chunk.digest);
    }
    return out;
}

namespace {

// The header after the magic: the chunker, the file's size and digest, which must be the manifest entry's.
std::expected<ChunkIndex, LauncherError> read_header(FieldReader& in, std::uint64_t expected_size,
                                                     const Sha256Digest& expected_digest) {
    // The version comes before the other fields because another format may lay them out
    // differently.
    if (const std::uint32_t version = in.u32(); version != CHUNK_INDEX_FORMAT_VERSION) {
        return std::unexpected(refused("format version " + std::to_string(version) + " is not supported"));
    }
    ChunkIndex index;
    index.parameters.algorithm = in.u32();
    index.parameters.min_size = in.u32();
    index.parameters.average_size = in.u32();
    index.parameters.max_size = in.u32();
    // Other parameters put the boundaries elsewhere, so such chunks could not be matched with
    // those Chunker finds in a local copy.
    if (index.parameters != chunker_parameters()) {
        return std::unexpected(refused("made with other chunker parameters"));
    }
    index.file_size = in.u64();
    // read_chunks later uses this size as its bound, so it must first be shown to equal the
    // manifest's figure.
    if (index.file_size != expected_size) {
        return std::unexpected(refused("for a file of " + std::to_string(index.file_size) +
                                       " bytes, the manifest entry has " + std::to_string(expected_size)));
    }
    index.file_sha256 = in.digest<Sha256Digest>();
    if (index.file_sha256 != expected_digest) {
        return std::unexpected(refused("for a file of digest " + digest_hex(index.file_sha256) +
                                       ", the manifest entry has " + digest_hex(expected_digest)));
    }
    return index;
}

// `count` chunk records into `index`: each within the size limits, together running to the file's size.
std::expected<void, LauncherError> read_chunks(FieldReader& in, std::uint64_t count, ChunkIndex& index) {
    const ChunkerParameters limits = chunker_parameters();
    // The caller has already matched the count to the bytes present, so a false count cannot cause
    // a huge reservation.
    index.chunks.reserve(count);
    std::uint64_t next = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        ChunkRecord chunk;
        chunk.offset = next;
        chunk.size = in.u32();
        chunk.digest = in.digest<ChunkDigest>();
        const std::string which = "chunk " + std::to_string(i);
        if (chunk.size == 0 || chunk.size > limits.max_size) {
            return std::unexpected(refused(which + " has " + std::to_string(chunk.size) +
                                           " bytes, outside 1 to " + std::to_string(limits.max_size)));
        }
        // A file can end anywhere, so its last chunk alone may fall short of the minimum.
        if (chunk.size < limits.min_size && i + 1 != count) {
            return std::unexpected(refused(which + " has " + std::to_string(chunk.size) +
                                           " bytes, under the minimum, and is not the last"));
        }
        // No overflow: each size is bounded, so `next` stays below the count times the maximum.
        next += chunk.size;
        // Stops at the first record that overruns: in a file of 100,000 bytes, two chunks of
        // 65,536 reach 131,072 and chunk 1 is refused.
        if (next > index.file_size) {
            return std::unexpected(refused(which + " ends at " + std::to_string(next) + ", past the file's " +
                                           std::to_string(index.file_size) + " bytes"));
        }
        index.chunks.push_back(chunk);
    }
    // Catches records that stop early. With a count of zero, `next` is still 0, so only an empty
    // file passes.
    if (next != index.file_size) {
        return std::unexpected(refused("the chunks end at " + std::to_string(next) + ", not at the file's " +
                                       std::to_string(index.file_size) + " bytes"));
    }
    return {};
}

}  // namespace

std::expected<ChunkIndex, LauncherError> read_chunk_index(std::span<const std::byte> bytes,
                                                          std::uint64_t expected_size,
                                                          std::string_view expected_sha256) {
    // Comparing decoded bytes later makes the letter case of the manifest's text irrelevant.
    const std::optional<Sha256Digest> expected_digest = digest_from_hex(expected_sha256);
    if (!expected_digest) {
        return std::unexpected(refused("the manifest entry's digest is not 64 hexadecimal characters"));
    }
    if (bytes.size() > chunk_index_max_size(expected_size)) {
        return std::unexpected(refused(std::to_string(bytes.size()) + " bytes, more than the " +
                                       std::to_string(chunk_index_max_size(expected_size)) +
                                       " allowed for a file of " + std::to_string(expected_size) + " bytes"));
    }
    // The magic comparison and the header reads do not check bounds themselves, and the
    // subtraction that gives `body` would wrap on shorter input.
    if (bytes.size() < CHUNK_INDEX_HEADER_SIZE) {
        return std::unexpected(
            refused("cut short inside its header (" + std::to_string(bytes.size()) + " bytes)"));
    }
    if (std::memcmp(bytes.data(), MAGIC, sizeof MAGIC) != 0) {
        return std::unexpected(refused("not a chunk index (wrong magic)"));
    }
    FieldReader in(bytes);
    in.skip(sizeof MAGIC);
    auto index = read_header(in, expected_size, *expected_digest);
    if (!index) {
        return index;
    }
    // The last header field: 4 + 20 + 8 + 32 + 8 = 72 bytes are now consumed, and the reader
    // stands at the first record.
    const std::uint64_t count = in.u64();
    const std::size_t body = bytes.size() - CHUNK_INDEX_HEADER_SIZE;
    // Divides the body rather than multiplying the count, since a huge count times 20 could wrap
    // and appear to fit. With a body of 50 bytes, a count of 3 is refused here, while 2 goes on
    // and fails below with 10 trailing bytes.
    if (count > body / CHUNK_INDEX_RECORD_SIZE) {
        return std::unexpected(refused(std::to_string(count) +
                                       " chunks announced, the bytes cut short after " +
                                       std::to_string(body / CHUNK_INDEX_RECORD_SIZE)));
    }
    if (body != count * CHUNK_INDEX_RECORD_SIZE) {
        return std::unexpected(refused(std::to_string(body - count * CHUNK_INDEX_RECORD_SIZE) +
                                       " trailing bytes after the last chunk"));
    }
    // Records go straight into the index. If one is refused, the partly filled index is dropped
    // and the error alone is returned.
    if (auto chunks = read_chunks(in, count, *index); !chunks) {
        return std::unexpected(chunks.error());
    }
    return index;
}

std::expected<ChunkIndex, LauncherError> read_chunk_index(std::string_view bytes, std::uint64_t expected_size,
                                                          std::string_view expected_sha256) {
    // Views the characters as bytes without copying them, so both overloads apply the same checks.
    return read_chunk_index(std::as_bytes(std::span(bytes.data(), bytes.size())), expected_size,
                            expected_sha256);
}

}  // namespace vaelora
