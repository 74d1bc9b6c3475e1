#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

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

}  // namespace vaelora::json_detail
