#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/chunker.hpp"
#include "core/error.hpp"

namespace vaelora {

// A file's chunk index: the chunks Chunker finds in it, bound to the file's size and SHA-256 (those of its
// manifest entry). It is published at `<platform>/index/<sha256 of the file>.cdx2`, named by content, and
// tells a launcher which ranges of `data/<path>` it must fetch when it holds an older copy of the file.
//
// The bytes, all integers little-endian:
//   header (72 bytes): magic "VCDX", format version u32 (2), chunker algorithm u32, minimum u32,
//                      average u32, maximum u32, file size u64, file SHA-256 (32 bytes), chunk count u64
//   per chunk (20 bytes): size u32, chunk digest (16 bytes: the first half of the SHA-256 of its bytes)
// Chunks follow one another from offset 0, so their offsets are the running sum of the sizes. Caches keep
// an index for ever under its name, so another format is published under another extension (format 1,
// with an offset and a full digest per chunk, was `.cdx`).
struct ChunkIndex {
    std::uint64_t file_size = 0;
    Sha256Digest file_sha256{};
    ChunkerParameters parameters;
    std::vector<ChunkRecord> chunks;
    friend bool operator==(const ChunkIndex&, const ChunkIndex&) = default;
};

inline constexpr std::uint32_t CHUNK_INDEX_FORMAT_VERSION = 2;
inline constexpr std::size_t CHUNK_INDEX_HEADER_SIZE = 72;
inline constexpr std::size_t CHUNK_INDEX_RECORD_SIZE = 20;

// The largest index accepted for a file of `file_size` bytes: its header plus 1 % of the file. The chunker
// never needs more (its minimum chunk makes at most 0.13 %), so a larger one is refused unread; a launcher
// fetching an index may stop at this many bytes.
[[nodiscard]] std::uint64_t chunk_index_max_size(std::uint64_t file_size);

// The index's path below the platform folder: `index/<lower-case sha256>.cdx2`.
[[nodiscard]] std::string chunk_index_name(std::string_view file_sha256_hex);

// The index as bytes, for the publisher. Writes what it is given; read_chunk_index is the judge.
[[nodiscard]] std::string write_chunk_index(const ChunkIndex& index);

// Reads an index fetched from the server for the manifest entry of `expected_size` bytes and digest
// `expected_sha256` (hexadecimal, either case). The bytes are untrusted: anything malformed or inconsistent
// is an error of the `other` kind whose text begins "chunk index: " and names the fault, and nothing is
// allocated beyond what the bounded size allows. Refused: more than chunk_index_max_size bytes, a short
// header, another magic, format version or chunker than chunker_parameters(), a file size or digest other
// than the entry's, a chunk count that does not match the bytes that follow (cut short or trailing bytes),
// chunks not ending exactly at the file size, an empty chunk, a chunk over
// the maximum size, or one under the minimum size but the last.
[[nodiscard]] std::expected<ChunkIndex, LauncherError> read_chunk_index(std::span<const std::byte> bytes,
                                                                        std::uint64_t expected_size,
                                                                        std::string_view expected_sha256);
[[nodiscard]] std::expected<ChunkIndex, LauncherError> read_chunk_index(std::string_view bytes,
                                                                        std::uint64_t expected_size,
                                                                        std::string_view expected_sha256);

}  // namespace vaelora
