/*
 * Works out where a file is written while it downloads and the address it is fetched from, by path
 * and string work alone. The address is built by cutting the manifest path at its slashes and
 * encoding each piece, so the separators themselves stay unescaped.
 */
#include "download/transfer_paths.hpp"

#include "core/build_config.hpp"

namespace vaelora {

std::filesystem::path temporary_path(const std::filesystem::path& local_path) {
    // The library's extension rule is ours: the last dot of the file name, a leading dot not counting.
    std::filesystem::path temp = local_path;
    temp.replace_extension(TEMPORARY_EXTENSION);
    return temp;
}

std::string encode_path_segment(std::string_view segment) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    for (char c : segment) {
        // Where char is signed, a byte such as 0xC3 would be negative, miss the range test and
        // index HEX out of bounds.
        auto byte = static_cast<unsigned char>(c);
        bool encode = byte <= 0x1F || byte >= 0x7F || byte == ' ' || byte == '#' || byte == '%' ||
                      byte == '+' || byte == '?';
        if (encode) {
            out.push_back('%');
            // High half first: 0xC3 becomes "%C3".
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 0x0F]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string game_file_url(std::string_view base_url, std::string_view manifest_path) {
    std::string url;
    url.reserve(base_url.size() + manifest_path.size() + 32);
    url.append(base_url).append("/").append(OS_NAME).append("/data/");
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = manifest_path.find('/', start);
        // Without a further slash the length is huge and substr cuts it to the rest; after a
        // trailing slash that is an empty piece.
        url.append(encode_path_segment(manifest_path.substr(start, slash - start)));
        if (slash == std::string_view::npos) {
            break;
        }
        url.push_back('/');
        start = slash + 1;
    }
    return url;
}

}  // namespace vaelora
