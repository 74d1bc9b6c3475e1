#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/json.hpp"

// Shared by the JSON readers that check records while the text is read: problems they find themselves
// (a repeated key, a wrong type, too deep a nesting) get a line and column like the reader's own errors.
// The text may arrive in pieces (a document read while it downloads), so the position is counted as the
// reader goes rather than looked up in a whole text afterwards.
namespace vaelora::json_detail {

// How far the reader has got: the line and column after the last character it took.
class ReadPosition {
  public:
    void step(char c) {
        if (c == '\n') {
            ++m_line;
            m_column = 1;
        } else {
            ++m_column;
        }
    }

    // "line L, column C".
    [[nodiscard]] std::string text() const {
        return "line " + std::to_string(m_line) + ", column " + std::to_string(m_column);
    }

  private:
    std::size_t m_line = 1;
    std::size_t m_column = 1;
};

// The text being read, piece by piece: `next` yields the following piece, valid until the next call, and
// an empty one at the end.
class PieceCursor {
  public:
    explicit PieceCursor(std::function<std::string_view()> next) : m_next(std::move(next)) {}

    bool at_end() {
        while (m_at == m_piece.size()) {
            if (m_ended) {
                return true;
            }
            m_piece = m_next();
            m_at = 0;
            m_ended = m_piece.empty();
        }
        return false;
    }
    [[nodiscard]] char current() const { return m_piece[m_at]; }
    void advance() { m_position.step(m_piece[m_at++]); }

    // True when the text begins with `prefix`; reads ahead (joining short pieces) without taking anything.
    bool starts_with(std::string_view prefix) {
        while (!at_end() && m_piece.size() - m_at < prefix.size()) {
            // A piece lives only until the next is asked for: keep what is left of this one first.
            std::string head(m_piece.substr(m_at));
            std::string_view more = m_next();
            m_ended = more.empty();
            m_joined = head + std::string(more);
            m_piece = m_joined;
            m_at = 0;
            if (m_ended) {
                break;
            }
        }
        return m_piece.substr(m_at).starts_with(prefix);
    }

    [[nodiscard]] const ReadPosition& position() const { return m_position; }

  private:
    std::function<std::string_view()> m_next;
    std::string_view m_piece;
    std::size_t m_at = 0;
    bool m_ended = false;
    std::string m_joined;
    ReadPosition m_position;
};

// A char input iterator over a PieceCursor; the default-constructed one is the end.
class PieceIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    PieceIterator() = default;
    explicit PieceIterator(PieceCursor* cursor) : m_cursor(cursor) {}

    reference operator*() const { return m_cursor->current(); }
    PieceIterator& operator++() {
        m_cursor->advance();
        return *this;
    }
    PieceIterator operator++(int) {
        auto old = *this;
        ++*this;
        return old;
    }
    friend bool operator==(const PieceIterator& a, const PieceIterator& b) {
        if (a.m_cursor == b.m_cursor) {
            return true;
        }
        PieceCursor* cursor = a.m_cursor != nullptr ? a.m_cursor : b.m_cursor;
        return (a.m_cursor == nullptr || b.m_cursor == nullptr) && cursor->at_end();
    }

  private:
    PieceCursor* m_cursor = nullptr;
};

// Runs the JSON reader over the pieces `next` yields with a handler built as Handler(position), refusing a
// leading byte-order mark (the reader would skip it silently), and returns what the handler built.
template <class Handler>
auto read_tracked_pieces(std::function<std::string_view()> next)
    -> std::expected<decltype(std::declval<Handler&>().take()), LauncherError> {
    PieceCursor cursor(std::move(next));
    try {
        if (cursor.starts_with("\xEF\xBB\xBF")) {
            return std::unexpected(LauncherError::json("expected value at line 1, column 1"));
        }
        Handler handler(cursor.position());
        if (!Json::sax_parse(PieceIterator(&cursor), PieceIterator(), &handler,
                             nlohmann::detail::input_format_t::json, true, false)) {
            return std::unexpected(LauncherError::json(handler.error()));
        }
        return handler.take();
    } catch (const std::exception& ex) {
        return std::unexpected(LauncherError::json(ex.what()));
    }
}

// The same over one whole text.
template <class Handler>
auto read_tracked(std::string_view text) {
    return read_tracked_pieces<Handler>([text, given = false]() mutable {
        std::string_view piece = given ? std::string_view() : text;
        given = true;
        return piece;
    });
}

// What a reader reports for a container opened below MAX_JSON_DEPTH levels.
inline std::string too_deep_text() {
    return "nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
}

}  // namespace vaelora::json_detail
