// The chunk index reader on any bytes: it accepts or refuses without a crash, a hang or memory errors; an
// accepted index is exactly what the writer makes of it, its chunks cover the file from 0 to its size
// within the size limits. The expected size and digest come from the input's own header, so that the
// fuzzer gets past them to the chunk records.
#include "catalogue/chunk_index.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vaelora;
    const std::string_view bytes = fuzz::as_text(data, size);
    std::uint64_t expected_size = 0;
    Sha256Digest expected_digest{};
    if (size >= CHUNK_INDEX_HEADER_SIZE) {
        for (int i = 0; i < 8; ++i) {
            expected_size |= std::uint64_t{data[24 + i]} << (8 * i);
        }
        for (std::size_t i = 0; i < expected_digest.size(); ++i) {
            expected_digest[i] = data[32 + i];
        }
    }
    const auto index = read_chunk_index(bytes, expected_size, digest_hex(expected_digest));
    if (!index) {
        fuzz::require(index.error().message().starts_with("chunk index: "), "a refusal without its prefix");
        return 0;
    }
    fuzz::require(write_chunk_index(*index) == bytes, "an accepted index is not what the writer makes of it");
    fuzz::require(bytes.size() <= chunk_index_max_size(expected_size), "an index over its size limit");
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < index->chunks.size(); ++i) {
        const ChunkRecord& chunk = index->chunks[i];
        fuzz::require(chunk.offset == next, "chunks not contiguous");
        fuzz::require(chunk.size > 0 && chunk.size <= CHUNK_MAX_SIZE, "a chunk outside the size limits");
        fuzz::require(chunk.size >= CHUNK_MIN_SIZE || i + 1 == index->chunks.size(), "a short chunk inside");
        next += chunk.size;
    }
    fuzz::require(next == expected_size, "the chunks do not end at the file's size");
    return 0;
}
