#include "catalogue/chunker.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace vaelora {

namespace {

// The hash forgets a byte 64 steps after it entered (each step shifts one bit out), so a cut point depends
// only on the 64 bytes before it.
constexpr std::uint32_t HASH_WINDOW = 64;

// The gear table: 256 fixed pseudo-random words from splitmix64 with a fixed seed. Changing it (or the
// masks below) changes every boundary and makes every published index unusable.
constexpr std::array<std::uint64_t, 256> make_gear_table() {
    std::array<std::uint64_t, 256> table{};
    std::uint64_t state = 0x5661656c6f726121ull;
    for (auto& entry : table) {
        state += 0x9e3779b97f4a7c15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        entry = z ^ (z >> 31);
    }
    return table;
}
constexpr std::array<std::uint64_t, 256> GEAR = make_gear_table();

// The top `bits` bits of the hash, the ones that have seen the most bytes.
constexpr std::uint64_t top_bits(unsigned bits) {
    return ~std::uint64_t{0} << (64 - bits);
}
// The average is 2^16: below it a cut needs 18 zero bits (rarer), above it 14 (likelier), which narrows
// the spread of chunk sizes around the average.
constexpr unsigned AVERAGE_BITS = 16;
static_assert(CHUNK_AVERAGE_SIZE == 1u << AVERAGE_BITS);
static_assert(CHUNK_MIN_SIZE > HASH_WINDOW && CHUNK_MIN_SIZE < CHUNK_AVERAGE_SIZE &&
              CHUNK_AVERAGE_SIZE < CHUNK_MAX_SIZE);
constexpr std::uint64_t MASK_BELOW_AVERAGE = top_bits(AVERAGE_BITS + 2);
constexpr std::uint64_t MASK_ABOVE_AVERAGE = top_bits(AVERAGE_BITS - 2);

constexpr std::uint32_t GEAR_FASTCDC = 1;

// Rolls the hash over data[i, end) and stops after the first byte whose hash has all of MASK's bits zero
// (true) or at `end` (false). Two bytes per step: the hash after the second byte is computed from the one
// before the first, not through the one between, which halves the chain of dependent instructions.
template <std::uint64_t MASK>
bool scan(const std::uint8_t* data, std::size_t& i, std::size_t end, std::uint64_t& h) {
    while (i + 2 <= end) {
        const std::uint64_t g0 = GEAR[data[i]];
        const std::uint64_t g1 = GEAR[data[i + 1]];
        const std::uint64_t first = (h << 1) + g0;
        h = (h << 2) + ((g0 << 1) + g1);
        if ((first & MASK) == 0) {
            h = first;
            i += 1;
            return true;
        }
        i += 2;
        if ((h & MASK) == 0) {
            return true;
        }
    }
    if (i < end) {
        h = (h << 1) + GEAR[data[i++]];
        return (h & MASK) == 0;
    }
    return false;
}

}  // namespace

std::string digest_hex(const Sha256Digest& digest) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (const std::uint8_t b : digest) {
        out.push_back(HEX[b >> 4]);
        out.push_back(HEX[b & 0x0f]);
    }
    return out;
}

std::optional<Sha256Digest> digest_from_hex(std::string_view hex) {
    Sha256Digest digest{};
    if (hex.size() != digest.size() * 2) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = hex_value(hex[2 * i]);
        const int low = hex_value(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        digest[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return digest;
}

ChunkerParameters chunker_parameters() {
    return {GEAR_FASTCDC, CHUNK_MIN_SIZE, CHUNK_AVERAGE_SIZE, CHUNK_MAX_SIZE};
}

Chunker::Chunker(bool with_digests) : m_with_digests(with_digests) {}

void Chunker::update(std::span<const std::byte> bytes, std::vector<ChunkRecord>& out) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    std::size_t digest_from = 0;
    std::uint64_t h = m_hash;
    // A chunk's length after each byte decides what that byte does: up to MIN - 64 nothing (the hash
    // would forget it anyway), then hashed without a check until MIN - 1, checked with the harder mask
    // below the average, with the easier one below the maximum, and the byte that reaches the maximum cuts.
    while (i < n) {
        const std::uint32_t length = m_chunk_length;
        const std::size_t start = i;
        const std::size_t left = n - i;
        bool found = false;
        if (length < CHUNK_MIN_SIZE - HASH_WINDOW) {
            i += std::min<std::size_t>(left, CHUNK_MIN_SIZE - HASH_WINDOW - length);
        } else if (length < CHUNK_MIN_SIZE - 1) {
            const std::size_t end = i + std::min<std::size_t>(left, CHUNK_MIN_SIZE - 1 - length);
            for (; i < end; ++i) {
                h = (h << 1) + GEAR[data[i]];
            }
        } else if (length < CHUNK_AVERAGE_SIZE - 1) {
            const std::size_t end = i + std::min<std::size_t>(left, CHUNK_AVERAGE_SIZE - 1 - length);
            found = scan<MASK_BELOW_AVERAGE>(data, i, end, h);
        } else if (length < CHUNK_MAX_SIZE - 1) {
            const std::size_t end = i + std::min<std::size_t>(left, CHUNK_MAX_SIZE - 1 - length);
            found = scan<MASK_ABOVE_AVERAGE>(data, i, end, h);
        } else {
            ++i;  // the byte that reaches the maximum
            found = true;
        }
        // One step never passes the maximum chunk length, so it fits the length's type.
        m_chunk_length = length + static_cast<std::uint32_t>(i - start);
        if (found) {
            if (m_with_digests) {
                m_sha256.update(bytes.subspan(digest_from, i - digest_from));
            }
            digest_from = i;
            h = 0;
            cut(out);
        }
    }
    if (m_with_digests) {
        m_sha256.update(bytes.subspan(digest_from));
    }
    m_hash = h;
}

void Chunker::finish(std::vector<ChunkRecord>& out) {
    if (m_chunk_length > 0) {
        cut(out);
    }
    m_sha256.reset();
    m_hash = 0;
    m_chunk_start = 0;
    m_chunk_length = 0;
}

void Chunker::cut(std::vector<ChunkRecord>& out) {
    ChunkRecord record{m_chunk_start, m_chunk_length, {}};
    if (m_with_digests) {
        record.digest = chunk_digest_final(m_sha256);
    }
    out.push_back(record);
    m_chunk_start += m_chunk_length;
    m_chunk_length = 0;
}

ChunkDigest chunk_digest_final(Sha256& hasher) {
    // The hasher's own text is always 64 hexadecimal characters.
    const Sha256Digest full = digest_from_hex(hasher.hex_final()).value_or(Sha256Digest{});
    ChunkDigest digest{};
    std::copy_n(full.begin(), digest.size(), digest.begin());
    return digest;
}

std::vector<ChunkRecord> chunk_bytes(std::span<const std::byte> bytes) {
    Chunker chunker;
    std::vector<ChunkRecord> chunks;
    chunker.update(bytes, chunks);
    chunker.finish(chunks);
    return chunks;
}

}  // namespace vaelora
