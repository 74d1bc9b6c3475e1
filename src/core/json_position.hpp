#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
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

// How far the reader has got: the line and column after the last character it took. Counted a piece at a
// time (the characters taken from the current piece are folded in only when asked), so the reader's inner
// loop does nothing for it.
class ReadPosition {
  public:
    // Counts `taken`, which follows what was counted so far.
    void fold(std::string_view taken) {
        for (std::size_t at = 0;;) {
            const std::size_t newline = taken.find('\n', at);
            if (newline == std::string_view::npos) {
                m_column += taken.size() - at;
                return;
            }
            ++m_line;
            m_column = 1;
            at = newline + 1;
        }
    }

    // The piece being read and where the count of how much of it was taken lies.
    void watch(std::string_view piece, const std::size_t* taken) {
        m_piece = piece;
        m_taken = taken;
    }

    // "line L, column C".
    [[nodiscard]] std::string text() const {
        ReadPosition now = *this;
        if (m_taken != nullptr) {
            now.fold(m_piece.substr(0, *m_taken));
        }
        return "line " + std::to_string(now.m_line) + ", column " + std::to_string(now.m_column);
    }

  private:
    std::size_t m_line = 1;
    std::size_t m_column = 1;
    std::string_view m_piece;
    const std::size_t* m_taken = nullptr;
};

// The text being read, piece by piece: `next` yields the following piece, valid until the next call, and
// an empty one at the end.
class PieceCursor {
  public:
    explicit PieceCursor(std::function<std::string_view()> next) : m_next(std::move(next)) {}
    PieceCursor(const PieceCursor&) = delete;
    PieceCursor& operator=(const PieceCursor&) = delete;

    // The next character, or EOF at the end of the text.
    std::char_traits<char>::int_type take() {
        if (m_at == m_piece.size() && !refill()) {
            return std::char_traits<char>::eof();
        }
        return std::char_traits<char>::to_int_type(m_piece[m_at++]);
    }

    // True when the text begins with `prefix`; reads ahead (joining short pieces) without taking anything.
    bool starts_with(std::string_view prefix) {
        while (m_piece.size() - m_at < prefix.size() && !m_ended) {
            // A piece lives only until the next is asked for: keep what is left of this one first.
            m_position.fold(m_piece.substr(0, m_at));
            std::string head(m_piece.substr(m_at));
            std::string_view more = m_next();
            m_ended = more.empty();
            m_joined = head + std::string(more);
            set_piece(m_joined);
        }
        return m_piece.substr(m_at).starts_with(prefix);
    }

    [[nodiscard]] const ReadPosition& position() const { return m_position; }

  private:
    // Moves to the next non-empty piece; false at the end of the text.
    bool refill() {
        while (m_at == m_piece.size()) {
            if (m_ended) {
                return false;
            }
            m_position.fold(m_piece);
            std::string_view piece = m_next();
            m_ended = piece.empty();
            set_piece(piece);
        }
        return true;
    }

    void set_piece(std::string_view piece) {
        m_piece = piece;
        m_at = 0;
        m_position.watch(m_piece, &m_at);
    }

    std::function<std::string_view()> m_next;
    std::string_view m_piece;
    std::size_t m_at = 0;
    bool m_ended = false;
    std::string m_joined;
    ReadPosition m_position;
};

// The JSON reader's input: characters taken from a PieceCursor one at a time, without an iterator pair
// compared at every character.
class PieceInput {
  public:
    using char_type = char;

    explicit PieceInput(PieceCursor* cursor) : m_cursor(cursor) {}

    std::char_traits<char>::int_type get_character() { return m_cursor->take(); }

  private:
    PieceCursor* m_cursor;
};

// Runs the JSON reader over the pieces `next` yields with a handler built as Handler(position, args...),
// refusing a leading byte-order mark (the reader would skip it silently), and returns what the handler built.
template <class Handler, class... Args>
auto read_tracked_pieces(std::function<std::string_view()> next, Args&&... args)
    -> std::expected<decltype(std::declval<Handler&>().take()), LauncherError> {
    PieceCursor cursor(std::move(next));
    try {
        if (cursor.starts_with("\xEF\xBB\xBF")) {
            return std::unexpected(LauncherError::json("expected value at line 1, column 1"));
        }
        Handler handler(cursor.position(), std::forward<Args>(args)...);
        // The reader's own parser over PieceInput: what Json::sax_parse runs, minus its iterator adapter.
        nlohmann::detail::parser<Json, PieceInput> parser(PieceInput(&cursor), nullptr, true, false);
        if (!parser.sax_parse(&handler, true)) {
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

// The reader's own message without its tag: "[json.exception.parse_error.101] parse error at line 1, ..."
// becomes "parse error at line 1, ...".
inline std::string reader_error_text(const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    if (auto pos = what.find("] "); pos != std::string::npos) {
        what.erase(0, pos + 2);
    }
    return what;
}

}  // namespace vaelora::json_detail
