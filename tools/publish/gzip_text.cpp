/*
 * Compresses a whole text in memory with a single zlib call, returning a gzip string or an error.
 */
#include "gzip_text.hpp"

#include <zlib.h>

namespace vaelora::publish {

std::expected<std::string, LauncherError> gzip_text(std::string_view text) {
    z_stream stream{};
    // 15 window bits plus 16: a gzip header and trailer around the deflate data.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::unexpected(LauncherError::other("cannot start gzip compression"));
    }
    // deflateBound needs the initialised stream, and gives a worst-case size that lets one
    // Z_FINISH call complete.
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    // Trims the buffer to the bytes produced; total_out is read before deflateEnd releases the
    // stream's state.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        return std::unexpected(LauncherError::other("gzip compression failed"));
    }
    return out;
}

}  // namespace vaelora::publish
