#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sha256.hpp"

namespace vaelora {

// Files of at least this size get a chunk index beside the release, and only they are rebuilt from chunks.
inline constexpr std::uint64_t CHUNK_INDEX_MIN_FILE_SIZE = 8ull * 1024 * 1024;

// Content-defined chunk sizes: no chunk is shorter than the minimum (but a file's last chunk) or longer
// than the maximum; normalisation keeps most chunks near the average.
inline constexpr std::uint32_t CHUNK_MIN_SIZE = 16 * 1024;
inline constexpr std::uint32_t CHUNK_AVERAGE_SIZE = 64 * 1024;
inline constexpr std::uint32_t CHUNK_MAX_SIZE = 256 * 1024;

// A SHA-256 digest as its 32 bytes.
using Sha256Digest = std::array<std::uint8_t, 32>;

// 64 lower-case hexadecimal characters.
[[nodiscard]] std::string digest_hex(const Sha256Digest& digest);
// The digest of 64 hexadecimal characters of either case; nothing for any other text.
[[nodiscard]] std::optional<Sha256Digest> digest_from_hex(std::string_view hex);

// The chunker a chunk index was made with. An index whose parameters differ from chunker_parameters() is
// refused: its boundaries could never be found again in an old copy.
struct ChunkerParameters {
    std::uint32_t algorithm = 0;  // 1: 64-bit gear hash, cut masks two bits harder below the average
    std::uint32_t min_size = 0;
    std::uint32_t average_size = 0;
    std::uint32_t max_size = 0;
    friend bool operator==(const ChunkerParameters&, const ChunkerParameters&) = default;
};

// The parameters of Chunker.
[[nodiscard]] ChunkerParameters chunker_parameters();

// What names a chunk: the first 16 bytes of the SHA-256 of its bytes. Half a digest keeps chunk indexes
// small; an accidental collision is out of reach, and a contrived one could only cost a whole-file download,
// since a rebuilt file's own full digest decides.
using ChunkDigest = std::array<std::uint8_t, 16>;

// The chunk digest of everything fed to `hasher`, which then starts afresh.
[[nodiscard]] ChunkDigest chunk_digest_final(Sha256& hasher);

// One chunk of a file: its place and its digest (all zero when the chunker was made without digests).
struct ChunkRecord {
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    ChunkDigest digest{};
    friend bool operator==(const ChunkRecord&, const ChunkRecord&) = default;
};

// Streaming content-defined chunker: a gear rolling hash over the last 64 bytes decides the cut points, so
// an edit moves only the boundaries near it and the chunks after it are found again at their new offsets.
// Feed a file's bytes in order in buffers of any size (the split does not change the result), then call
// finish(). The boundaries depend only on the bytes. Not thread-safe; one instance per file.
class Chunker {
  public:
    // Without digests the chunker only finds boundaries (about twice as fast).
    explicit Chunker(bool with_digests = true);

    // Appends to `out` every chunk that ends inside `bytes`.
    void update(std::span<const std::byte> bytes, std::vector<ChunkRecord>& out);
    // Appends the last chunk, if any bytes are left over (it may be shorter than the minimum), and starts
    // afresh at offset 0 for another file.
    void finish(std::vector<ChunkRecord>& out);

    // The bytes fed so far.
    [[nodiscard]] std::uint64_t bytes_fed() const { return m_chunk_start + m_chunk_length; }

  private:
    void cut(std::vector<ChunkRecord>& out);

    bool m_with_digests;
    Sha256 m_sha256;
    std::uint64_t m_hash = 0;
    std::uint64_t m_chunk_start = 0;
    std::uint32_t m_chunk_length = 0;
};

// Every chunk of `bytes` as one file, with digests.
[[nodiscard]] std::vector<ChunkRecord> chunk_bytes(std::span<const std::byte> bytes);

}  // namespace vaelora
