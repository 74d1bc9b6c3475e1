#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/json.hpp"

// Shared by the JSON readers that check records while the text is read: problems they find themselves
// (a repeated key, a wrong type) get a line and column like the reader's own errors.
namespace vaelora::json_detail {

// A char iterator that remembers how far the reader has got.
class TrackingIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator() = default;
    TrackingIterator(const char* at, const char** furthest) : m_at(at), m_furthest(furthest) {}

    reference operator*() const { return *m_at; }
    TrackingIterator& operator++() {
        ++m_at;
        if (m_furthest != nullptr && m_at > *m_furthest) {
            *m_furthest = m_at;
        }
        return *this;
    }
    TrackingIterator operator++(int) {
        auto old = *this;
        ++*this;
        return old;
    }
    friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.m_at == b.m_at; }

  private:
    const char* m_at = nullptr;
    const char** m_furthest = nullptr;
};

// "line L, column C" of a byte offset in `text`.
inline std::string position_text(std::string_view text, std::size_t offset) {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Runs the JSON reader over `text` with a handler built as Handler(text, &furthest), refusing a leading
// byte-order mark (the reader would skip it silently), and returns what the handler built.
template <class Handler>
auto read_tracked(std::string_view text)
    -> std::expected<decltype(std::declval<Handler&>().take()), LauncherError> {
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected(LauncherError::json("expected value at line 1, column 1"));
    }
    const char* furthest = text.data();
    Handler handler(text, &furthest);
    TrackingIterator first(text.data(), &furthest);
    TrackingIterator last(text.data() + text.size(), nullptr);
    bool ok = false;
    try {
        ok = Json::sax_parse(first, last, &handler, nlohmann::detail::input_format_t::json, true, false);
    } catch (const std::exception& ex) {
        return std::unexpected(LauncherError::json(ex.what()));
    }
    if (!ok) {
        return std::unexpected(LauncherError::json(handler.error()));
    }
    return handler.take();
}

}  // namespace vaelora::json_detail
