// The content-defined chunker and the chunk index format: boundaries that depend only on the bytes, edits
// that move only the boundaries near them, the size limits, and an index reader that refuses every
// malformed or inconsistent index with a reason.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "catalogue/chunk_index.hpp"
#include "catalogue/chunker.hpp"
#include "core/sha256.hpp"

namespace vaelora {
namespace {

// Reproducible pseudo-random bytes (splitmix64), the same on every machine.
std::vector<std::byte> random_bytes(std::size_t size, std::uint64_t seed) {
    std::vector<std::byte> out(size);
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < size; i += 8) {
        state += 0x9e3779b97f4a7c15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        for (std::size_t k = 0; k < 8 && i + k < size; ++k) {
            out[i + k] = static_cast<std::byte>(z >> (8 * k));
        }
    }
    return out;
}

std::vector<ChunkRecord> chunk_in_pieces(std::span<const std::byte> bytes, std::size_t piece,
                                         bool digests = true) {
    Chunker chunker(digests);
    std::vector<ChunkRecord> chunks;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        chunker.update(bytes.subspan(at, std::min(piece, bytes.size() - at)), chunks);
    }
    chunker.finish(chunks);
    return chunks;
}

Sha256Digest sha256_of(std::span<const std::byte> bytes) {
    Sha256 sha;
    sha.update(bytes);
    return *digest_from_hex(sha.hex_final());
}

// The first half of the bytes' SHA-256, worked out apart from the chunker's own routine.
ChunkDigest chunk_digest_of(std::span<const std::byte> bytes) {
    const Sha256Digest full = sha256_of(bytes);
    ChunkDigest digest{};
    std::copy_n(full.begin(), digest.size(), digest.begin());
    return digest;
}

// Contiguous from 0 to the end, each size within the limits (the last may be short), each digest right.
void expect_well_formed(std::span<const std::byte> bytes, const std::vector<ChunkRecord>& chunks) {
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const ChunkRecord& c = chunks[i];
        ASSERT_EQ(c.offset, next) << "chunk " << i;
        ASSERT_LE(c.size, CHUNK_MAX_SIZE) << "chunk " << i;
        if (i + 1 < chunks.size()) {
            ASSERT_GE(c.size, CHUNK_MIN_SIZE) << "chunk " << i;
        }
        ASSERT_GT(c.size, 0u);
        ASSERT_EQ(c.digest, chunk_digest_of(bytes.subspan(c.offset, c.size))) << "chunk " << i;
        next += c.size;
    }
    EXPECT_EQ(next, bytes.size());
}

TEST(Chunker, TheBoundariesDependOnlyOnTheBytesNotOnHowTheyAreFed) {
    const auto bytes = random_bytes(3 * 1024 * 1024 + 777, 1);
    const auto whole = chunk_bytes(bytes);
    expect_well_formed(bytes, whole);
    // Pieces that split the hash warm-up, the checks and the cuts at every phase.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{4096}, std::size_t{65537},
                                    std::size_t{CHUNK_MAX_SIZE}, std::size_t{1024 * 1024}}) {
        EXPECT_EQ(chunk_in_pieces(bytes, piece), whole) << "pieces of " << piece;
    }
    // Without digests: the same boundaries.
    const auto bare = chunk_in_pieces(bytes, 100000, false);
    ASSERT_EQ(bare.size(), whole.size());
    for (std::size_t i = 0; i < bare.size(); ++i) {
        EXPECT_EQ(bare[i].offset, whole[i].offset);
        EXPECT_EQ(bare[i].size, whole[i].size);
        EXPECT_EQ(bare[i].digest, ChunkDigest{});
    }
    // finish() starts afresh: a second file through the same chunker chunks as if alone.
    Chunker chunker;
    std::vector<ChunkRecord> first;
    chunker.update(std::span(bytes).first(100000), first);
    chunker.finish(first);
    std::vector<ChunkRecord> again;
    chunker.update(bytes, again);
    chunker.finish(again);
    EXPECT_EQ(again, whole);
}

TEST(Chunker, SizesStayWithinTheLimits) {
    struct Case {
        const char* why;
        std::vector<std::byte> bytes;
        std::vector<std::uint32_t> sizes;  // empty: only the limits are checked
    };
    const std::vector<Case> cases = {
        {"nothing: no chunk", {}, {}},
        {"under the minimum: one short chunk", random_bytes(1000, 2), {1000}},
        // Constant bytes never match a cut mask: every chunk is cut at the maximum.
        {"no cut point: maximum-size chunks",
         std::vector<std::byte>(4 * CHUNK_MAX_SIZE + 5),
         {CHUNK_MAX_SIZE, CHUNK_MAX_SIZE, CHUNK_MAX_SIZE, CHUNK_MAX_SIZE, 5}},
        {"random bytes", random_bytes(8 * 1024 * 1024, 3), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto chunks = chunk_bytes(c.bytes);
        expect_well_formed(c.bytes, chunks);
        if (!c.sizes.empty() || c.bytes.empty()) {
            std::vector<std::uint32_t> sizes;
            for (const auto& chunk : chunks) {
                sizes.push_back(chunk.size);
            }
            EXPECT_EQ(sizes, c.sizes);
        }
    }
    // Normalisation keeps the mean near the average size on random bytes.
    const auto chunks = chunk_bytes(cases.back().bytes);
    const double mean = static_cast<double>(cases.back().bytes.size()) / static_cast<double>(chunks.size());
    EXPECT_GT(mean, 0.75 * CHUNK_AVERAGE_SIZE);
    EXPECT_LT(mean, 1.25 * CHUNK_AVERAGE_SIZE);
}

TEST(Chunker, AnEditMovesOnlyTheBoundariesNearIt) {
    const auto original = random_bytes(6 * 1024 * 1024, 4);
    const auto before = chunk_bytes(original);
    struct Case {
        const char* why;
        std::size_t at;
        std::size_t removed;
        std::size_t inserted;
    };
    const std::vector<Case> cases = {
        {"one byte inserted in the middle", 3 * 1024 * 1024, 0, 1},
        {"1 MiB inserted at the start", 0, 0, 1024 * 1024},
        {"4 KiB overwritten in the middle", 3 * 1024 * 1024 + 123, 4096, 4096},
        {"100 KiB removed", 2 * 1024 * 1024, 100 * 1024, 0},
        {"the last byte changed", original.size() - 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::byte> edited(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(c.at));
        const auto insert = random_bytes(c.inserted, 99);
        edited.insert(edited.end(), insert.begin(), insert.end());
        edited.insert(edited.end(), original.begin() + static_cast<std::ptrdiff_t>(c.at + c.removed),
                      original.end());
        const auto after = chunk_bytes(edited);
        expect_well_formed(edited, after);

        // Every chunk that ends before the edit is unchanged, offset and all.
        for (std::size_t i = 0; i < before.size() && before[i].offset + before[i].size <= c.at; ++i) {
            ASSERT_LT(i, after.size());
            EXPECT_EQ(after[i], before[i]);
        }
        // Past the edit the chunker falls back into step within two maximum chunks: from there on every
        // chunk is an old one moved by the size difference.
        const std::int64_t shift =
            static_cast<std::int64_t>(c.inserted) - static_cast<std::int64_t>(c.removed);
        std::map<std::uint64_t, ChunkRecord> old_by_offset;
        for (const auto& chunk : before) {
            old_by_offset[chunk.offset] = chunk;
        }
        const std::uint64_t edit_end = c.at + c.inserted;
        std::uint64_t changed = 0;
        for (const auto& chunk : after) {
            const auto old = old_by_offset.find(
                static_cast<std::uint64_t>(static_cast<std::int64_t>(chunk.offset) - shift));
            const bool moved_old = chunk.offset >= edit_end && old != old_by_offset.end() &&
                                   old->second.size == chunk.size && old->second.digest == chunk.digest;
            if (chunk.offset >= edit_end + 2 * CHUNK_MAX_SIZE) {
                EXPECT_TRUE(moved_old) << "chunk at " << chunk.offset;
            }
            if (chunk.offset + chunk.size > c.at && !moved_old) {
                changed += chunk.size;
            }
        }
        EXPECT_LE(changed, c.inserted + 2 * CHUNK_MAX_SIZE);
    }
}

TEST(Chunker, ParametersArePinned) {
    // Any change to the gear table, the masks, the sizes or the index layout changes these bytes; a
    // published index would no longer match what launchers find. Change the format version with them.
    const auto bytes = random_bytes(4 * 1024 * 1024, 5);
    ChunkIndex index{bytes.size(), sha256_of(bytes), chunker_parameters(), chunk_bytes(bytes)};
    const std::string written = write_chunk_index(index);
    Sha256 sha;
    sha.update(written);
    EXPECT_EQ(index.chunks.size(), 57u);
    EXPECT_EQ(sha.hex_final(), "a5e501e7f44e0b6ef3398a5f2c25087d5d4e1fadc3e0735a9c29e19f03935b30");
    EXPECT_EQ(chunker_parameters(), (ChunkerParameters{1, 16 * 1024, 64 * 1024, 256 * 1024}));
}

// An index for a file of 8 MiB + 100 bytes in 64 KiB chunks and a short last one, with made-up digests.
constexpr std::uint64_t FILE_SIZE = 8 * 1024 * 1024 + 100;
const std::string FILE_SHA256 = "00000000000000000000000000000000000000000000000000000000000000ab";

ChunkIndex sample_index() {
    ChunkIndex index{FILE_SIZE, *digest_from_hex(FILE_SHA256), chunker_parameters(), {}};
    for (std::uint64_t at = 0; at < FILE_SIZE; at += CHUNK_AVERAGE_SIZE) {
        const auto size =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(CHUNK_AVERAGE_SIZE, FILE_SIZE - at));
        index.chunks.push_back({at, size, ChunkDigest{static_cast<std::uint8_t>(at >> 16)}});
    }
    return index;
}

// Little-endian fields of the written bytes, where the layout puts them.
void put_le(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
    }
}
constexpr std::size_t COUNT_AT = 64;
std::size_t record_at(std::size_t i) {
    return CHUNK_INDEX_HEADER_SIZE + i * CHUNK_INDEX_RECORD_SIZE;
}

TEST(ChunkIndex, WrittenIndexesReadBackAndAreNamedByContent) {
    const ChunkIndex index = sample_index();
    const std::string bytes = write_chunk_index(index);
    EXPECT_EQ(bytes.size(), CHUNK_INDEX_HEADER_SIZE + index.chunks.size() * CHUNK_INDEX_RECORD_SIZE);
    EXPECT_EQ(read_chunk_index(bytes, FILE_SIZE, FILE_SHA256), index);
    // The manifest's digest in capitals names the same file.
    std::string upper = FILE_SHA256;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c == 'b' ? 'B' : c; });
    EXPECT_EQ(read_chunk_index(bytes, FILE_SIZE, upper), index);
    EXPECT_EQ(chunk_index_name("ABcd"), "index/abcd.cdx2");

    // A real file's index: the chunker's own output always passes the reader.
    const auto data = random_bytes(CHUNK_INDEX_MIN_FILE_SIZE + 5, 6);
    const ChunkIndex real{data.size(), sha256_of(data), chunker_parameters(), chunk_bytes(data)};
    const std::string real_bytes = write_chunk_index(real);
    EXPECT_EQ(read_chunk_index(real_bytes, data.size(), digest_hex(real.file_sha256)), real);
    EXPECT_LE(real_bytes.size(), chunk_index_max_size(data.size()));
}

TEST(ChunkIndex, HostileIndexesAreRefusedWithTheirFault) {
    const std::string good = write_chunk_index(sample_index());
    struct Case {
        const char* why;
        std::function<void(std::string&)> edit;
        std::string fault;
        std::uint64_t expected_size = FILE_SIZE;
        std::string expected_sha256 = FILE_SHA256;
    };
    const std::size_t last = sample_index().chunks.size() - 1;
    const std::vector<Case> cases = {
        {"empty", [](std::string& b) { b.clear(); }, "cut short inside its header (0 bytes)"},
        {"header cut short", [](std::string& b) { b.resize(CHUNK_INDEX_HEADER_SIZE - 1); },
         "cut short inside its header"},
        {"another format", [](std::string& b) { b[0] = 'X'; }, "wrong magic"},
        {"the first format", [](std::string& b) { put_le(b, 4, 1, 4); }, "format version 1 is not supported"},
        {"another algorithm", [](std::string& b) { put_le(b, 8, 2, 4); }, "other chunker parameters"},
        {"another minimum", [](std::string& b) { put_le(b, 12, 8192, 4); }, "other chunker parameters"},
        {"another maximum", [](std::string& b) { put_le(b, 20, 1 << 20, 4); }, "other chunker parameters"},
        {"for a larger file", [](std::string& b) { put_le(b, 24, FILE_SIZE + 1, 8); },
         "for a file of 8388709 bytes, the manifest entry has 8388708"},
        {"for another file", [](std::string& b) { b[40] ^= 1; }, "for a file of digest"},
        {"the manifest's digest is not a digest", [](std::string&) {}, "not 64 hexadecimal", FILE_SIZE,
         FILE_SHA256.substr(1) + "g"},
        {"a smaller file in the manifest", [](std::string&) {}, "more than", 100 * CHUNK_INDEX_RECORD_SIZE},
        {"over 1 % of the file", [](std::string& b) { b.resize(chunk_index_max_size(FILE_SIZE) + 1); },
         "83960 bytes, more than the 83959 allowed"},
        {"a record cut short", [](std::string& b) { b.pop_back(); }, "cut short after"},
        {"a count beyond the bytes", [](std::string& b) { put_le(b, COUNT_AT, ~0ull, 8); },
         "cut short after"},
        {"trailing bytes", [](std::string& b) { b += "x"; }, "1 trailing bytes"},
        {"a count short of the records", [&](std::string& b) { put_le(b, COUNT_AT, last, 8); },
         "20 trailing bytes"},
        {"an empty chunk", [](std::string& b) { put_le(b, record_at(3), 0, 4); }, "chunk 3 has 0 bytes"},
        {"a chunk over the maximum", [](std::string& b) { put_le(b, record_at(3), CHUNK_MAX_SIZE + 1, 4); },
         "outside 1 to 262144"},
        {"a short chunk before the last", [](std::string& b) { put_le(b, record_at(3), 100, 4); },
         "chunk 3 has 100 bytes, under the minimum"},
        {"ending short of the file", [&](std::string& b) { put_le(b, record_at(last), 99, 4); },
         "end at 8388707, not at the file's 8388708"},
        {"ending past the file", [&](std::string& b) { put_le(b, record_at(last), 101, 4); },
         "ends at 8388709, past the file's"},
        {"records dropped",
         [&](std::string& b) {
             put_le(b, COUNT_AT, last, 8);
             b.resize(record_at(last));
         },
         "not at the file's"},
    };
    for (const auto& c : cases) {
        std::string bytes = good;
        c.edit(bytes);
        const auto read = read_chunk_index(bytes, c.expected_size, c.expected_sha256);
        ASSERT_FALSE(read.has_value()) << c.why;
        const std::string text = read.error().message();
        EXPECT_EQ(read.error().kind(), ErrorKind::other) << c.why;
        EXPECT_TRUE(text.starts_with("chunk index: ")) << c.why << ": " << text;
        EXPECT_NE(text.find(c.fault), std::string::npos) << c.why << ": " << text;
    }
}

}  // namespace
}  // namespace vaelora
