// Reads manifest.json straight into a Manifest as the JSON reader walks the text (also while it arrives). A
// manifest lists every file of a release (100,000 entries are realistic, a million happen); building a
// generic document first and mapping it afterwards took several times longer and several times the memory,
// so the record rules (required keys, repeated keys, exact types, the array form) are applied here, event by
// event, and the entries go straight into compact records (catalogue/manifest_files.hpp).

#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "catalogue/manifest_reader.hpp"
#include "core/json.hpp"
#include "core/json_position.hpp"

namespace vaelora {

namespace {

using json_detail::ReadPosition;

// The JSON type of an event, used for type checks and for the wording of errors. unsigned_integer
// is kept apart because only it can fill a size, while kind_name gives both integers the same
// words.
enum class Kind { null, boolean, integer, unsigned_integer, floating, string, array, object };

const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::null:
            return "null";
        case Kind::boolean:
            return "a boolean";
        case Kind::integer:
        case Kind::unsigned_integer:
            return "an integer";
        case Kind::floating:
            return "a floating-point number";
        case Kind::string:
            return "a string";
        case Kind::array:
            return "an array";
        case Kind::object:
            return "an object";
    }
    return "a value";
}

// What the reader is inside of.
enum class Frame {
    manifest_object,
    manifest_array,
    files,
    entry_object,
    entry_array,
    // Inside a value the records do not know: whatever is nested in it is skipped as well, though
    // a repeated key is still refused.
    skipped_object,
    skipped_array
};

// The order matters: a key's index is its field number, its bit in Level::seen and its place in
// the array form. The checks below rely on "files" being 3 and "size" being 1.
constexpr std::string_view MANIFEST_KEYS[] = {"version", "generated_at", "hash", "files"};
constexpr std::string_view ENTRY_KEYS[] = {"path", "size", "sha256"};
constexpr int SKIP = -1;

// The state of one open object or array. The handler pushes one at each start and pops it at the
// matching end, which brings back the state of the enclosing container.
struct Level {
    explicit Level(Frame f) : frame(f) {}

    Frame frame;
    // Values seen so far in an array; bit set of the record's keys seen in an object.
    std::size_t count = 0;
    // Bit i stands for the record's key i: an entry that has had "path" and "sha256" holds 0b101,
    // and end_object finds bit 1 missing.
    unsigned seen = 0;
    // The record field the next value belongs to (SKIP: a key the record does not have).
    int field = SKIP;
    // Keys of this object that the record does not have, kept only to refuse a repeated one.
    std::unordered_set<std::string> other_keys;
};

// Turns the reader's events into a Manifest while it checks the record rules. Each value goes to
// scalar or open, which look at the innermost Level to find the field it fills. An event that
// returns false ends the reading, with the reason in m_error. take moves the manifest out, so it
// belongs after the last event.
class ManifestHandler : public nlohmann::json_sax<Json> {
  public:
    ManifestHandler(const ReadPosition& position, ManifestObserver* observer)
        : m_position(position), m_observer(observer) {}

    bool null() override { return scalar(Kind::null); }
    bool boolean(bool) override { return scalar(Kind::boolean); }
    bool number_integer(number_integer_t v) override {
        m_integer = v;
        return scalar(Kind::integer);
    }
    bool number_unsigned(number_unsigned_t v) override {
        m_unsigned = v;
        return scalar(Kind::unsigned_integer);
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(Kind::floating); }
    bool string(string_t& v) override {
        // Borrowed from the reader and good only during this event; scalar uses it at once.
        m_string = &v;
        return scalar(Kind::string);
    }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(Kind::object); }
    bool start_array(std::size_t) override { return open(Kind::array); }

    bool key(string_t& k) override {
        Level& level = m_stack.back();
        // Stays empty for a skipped object, so each of its keys lands in other_keys and a repeat
        // is refused there too.
        std::span<const std::string_view> names;
        if (level.frame == Frame::manifest_object) {
            names = MANIFEST_KEYS;
        } else if (level.frame == Frame::entry_object) {
            names = ENTRY_KEYS;
        }
        level.field = SKIP;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (k == names[i]) {
                level.field = static_cast<int>(i);
                break;
            }
        }
        bool repeated = false;
        if (level.field != SKIP) {
            // Tested before the bit is set: a second "size" finds bit 1 already there.
            repeated = (level.seen & (1U << level.field)) != 0;
            level.seen |= 1U << level.field;
        } else {
            repeated = !level.other_keys.insert(k).second;
        }
        if (repeated) {
            return fail("duplicate field `" + k + "`");
        }
        return true;
    }

    bool end_object() override {
        const Level& level = m_stack.back();
        if (level.frame == Frame::manifest_object || level.frame == Frame::entry_object) {
            auto names = level.frame == Frame::manifest_object
                             ? std::span<const std::string_view>(MANIFEST_KEYS)
                             : std::span<const std::string_view>(ENTRY_KEYS);
            // Names the first missing key in the record's order, so an entry with only "size" is
            // reported for "path", though "sha256" is missing too.
            for (std::size_t i = 0; i < names.size(); ++i) {
                if ((level.seen & (1U << i)) == 0) {
                    std::string prefix =
                        level.frame == Frame::entry_object ? entry_prefix(m_manifest.files.size()) : "";
                    return fail(prefix + "missing field `" + std::string(names[i]) + "`");
                }
            }
        }
        if (level.frame == Frame::entry_object) {
            entry_complete();
        }
        // level refers into the stack and must not be used after this pop.
        m_stack.pop_back();
        return true;
    }

    bool end_array() override {
        const Level& level = m_stack.back();
        // Catches too few values here; one too many was already refused when it arrived.
        if (level.frame == Frame::manifest_array && level.count != 4) {
            return fail(wrong_length(level.count, "struct Manifest", 4));
        }
        if (level.frame == Frame::entry_array && level.count != 3) {
            return fail(entry_prefix(m_manifest.files.size()) +
                        wrong_length(level.count, "struct FileEntry", 3));
        }
        if (level.frame == Frame::entry_array) {
            entry_complete();
        }
        m_stack.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        m_error = json_detail::reader_error_text(ex);
        return false;
    }

    Manifest take() { return std::move(m_manifest); }
    [[nodiscard]] const std::string& error() const { return m_error; }

  private:
    // Runs at an entry's end, so the observer is shown whole entries only. Entries after the last
    // full multiple of ENTRIES_PER_REPORT are not announced from here: with a step of 1000, a list
    // of 2500 would be reported at 1000 and 2000.
    void entry_complete() {
        if (m_observer != nullptr && m_manifest.files.size() % ManifestObserver::ENTRIES_PER_REPORT == 0) {
            m_observer->entries(m_manifest.files);
        }
    }

    static std::string wrong_length(std::size_t count, std::string_view record, std::size_t expected) {
        return "invalid length " + std::to_string(count) + ", expected " + std::string(record) + " with " +
               std::to_string(expected) + " elements";
    }

    // The record field the next value fills: counted in an array, named by the last key in an object.
    int next_field() {
        Level& level = m_stack.back();
        if (level.frame == Frame::manifest_array || level.frame == Frame::entry_array) {
            std::size_t limit = level.frame == Frame::manifest_array ? 4 : 3;
            if (level.count >= limit) {
                // Counts the surplus value too, because too_many reports this count as the array's
                // length.
                ++level.count;
                return SKIP - 1;  // one value too many
            }
            // The count before the increment is the field: the second value of an entry's array
            // finds 1, which is "size".
            return static_cast<int>(level.count++);
        }
        return level.field;
    }

    // Places a new object or array by what encloses it: the outermost one is the manifest, an
    // element of "files" starts an entry, and a value under an unknown key is skipped. Elsewhere
    // only "files" itself may hold a container, and that must be an array.
    bool open(Kind kind) {
        // Tested before the push, so at most MAX_JSON_DEPTH levels are open at once; skipped ones
        // count as well.
        if (m_stack.size() == MAX_JSON_DEPTH) {
            return fail(json_detail::too_deep_text());
        }
        if (m_stack.empty()) {
            if (kind == Kind::object) {
                m_stack.push_back(Level{Frame::manifest_object});
            } else {
                m_stack.push_back(Level{Frame::manifest_array});
            }
            return true;
        }
        Frame frame = m_stack.back().frame;
        if (frame == Frame::skipped_object || frame == Frame::skipped_array) {
            m_stack.push_back(Level{kind == Kind::object ? Frame::skipped_object : Frame::skipped_array});
            return true;
        }
        if (frame == Frame::files) {
            // The entry exists from here on, so the setters have a last record to write to and
            // entry_prefix can name it.
            m_manifest.files.add_entry();
            m_stack.back().count++;
            m_stack.push_back(Level{kind == Kind::object ? Frame::entry_object : Frame::entry_array});
            return true;
        }
        int field = next_field();
        if (field == SKIP) {
            m_stack.push_back(Level{kind == Kind::object ? Frame::skipped_object : Frame::skipped_array});
            return true;
        }
        if (field == SKIP - 1) {
            return fail(too_many(frame));
        }
        bool manifest = frame == Frame::manifest_object || frame == Frame::manifest_array;
        // Field 3 is "files"; an object there goes on to wrong_type, which asks for a sequence.
        if (manifest && field == 3 && kind == Kind::array) {
            m_stack.push_back(Level{Frame::files});
            return true;
        }
        return fail(wrong_type(manifest, field, kind));
    }

    // Checks a plain value against the field it belongs to and stores it. Values inside skipped
    // containers or under unknown keys are accepted and dropped.
    bool scalar(Kind kind) {
        if (m_stack.empty()) {
            return fail(std::string("invalid type: ") + kind_name(kind) + ", expected struct Manifest");
        }
        Frame frame = m_stack.back().frame;
        if (frame == Frame::skipped_object || frame == Frame::skipped_array) {
            return true;
        }
        if (frame == Frame::files) {
            // No entry was opened for this value, so its index is the count itself, without the
            // minus one of entry_prefix: after two entries it is files[2].
            return fail("files[" + std::to_string(m_manifest.files.size()) +
                        "]: invalid type: " + kind_name(kind) + ", expected struct FileEntry");
        }
        int field = next_field();
        if (field == SKIP) {
            return true;
        }
        if (field == SKIP - 1) {
            return fail(too_many(frame));
        }
        bool manifest = frame == Frame::manifest_object || frame == Frame::manifest_array;
        if (manifest) {
            if (field == 3 || kind != Kind::string) {
                return fail(wrong_type(true, field, kind));
            }
            // In the order of MANIFEST_KEYS without "files", which was refused above, so the field
            // number picks the slot.
            std::string* slots[] = {&m_manifest.version, &m_manifest.generated_at, &m_manifest.hash};
            *slots[field] = std::move(*m_string);
            return true;
        }
        ManifestFiles& files = m_manifest.files;
        if (field == 1) {
            if (kind == Kind::unsigned_integer) {
                files.set_size(m_unsigned);
                return true;
            }
            // The reader uses the signed event for negative numbers, so -5 is reported as a bad
            // value and not as a wrong type.
            if (kind == Kind::integer) {
                return fail(entry_prefix(m_manifest.files.size()) + "invalid value for `size`: integer " +
                            std::to_string(m_integer) + ", expected u64");
            }
            return fail(wrong_type(false, field, kind));
        }
        if (kind != Kind::string) {
            return fail(wrong_type(false, field, kind));
        }
        if (field == 2) {
            files.set_sha256(*m_string);
            return true;
        }
        // Only field 0, the path, is left at this point.
        if (!files.set_path(*m_string)) {
            return fail(entry_prefix(files.size()) + "the manifest's paths are longer than 4 GiB together");
        }
        return true;
    }

    // Takes the number of entries and names the last one, which is the one being read: 3 gives
    // files[2]. At least one entry must have been added, or the subtraction would wrap around.
    static std::string entry_prefix(std::size_t count) {
        return "files[" + std::to_string(count - 1) + "]: ";
    }

    // A fourth value in an entry's array reads "invalid length 4, expected struct FileEntry with 3
    // elements".
    std::string too_many(Frame frame) const {
        if (frame == Frame::manifest_array) {
            return wrong_length(m_stack.back().count, "struct Manifest", 4);
        }
        return entry_prefix(m_manifest.files.size()) +
               wrong_length(m_stack.back().count, "struct FileEntry", 3);
    }

    // A quoted size, for example, is reported as a string where u64 was expected. The field must
    // be a real index here, not SKIP or the value below it.
    std::string wrong_type(bool manifest, int field, Kind kind) const {
        std::string name(manifest ? MANIFEST_KEYS[field] : ENTRY_KEYS[field]);
        const char* expected = "a string";
        if (manifest && field == 3) {
            expected = "a sequence";
        } else if (!manifest && field == 1) {
            expected = "u64";
        }
        std::string prefix = manifest ? "" : entry_prefix(m_manifest.files.size());
        return prefix + "invalid type for `" + name + "`: " + kind_name(kind) + ", expected " + expected;
    }

    // The position is read at the moment of failure, so it shows how far the reading had got. The
    // false returned here is passed on by the event to stop the reader.
    bool fail(std::string what) {
        m_error = what + " at " + m_position.text();
        return false;
    }

    // Belongs to whoever runs the handler and must outlive it.
    const ReadPosition& m_position;
    // Not owned; null when nobody follows the reading.
    ManifestObserver* m_observer;
    std::vector<Level> m_stack;
    Manifest m_manifest;
    // This and the two numbers below carry the current event's value to scalar; the Kind passed
    // along tells which of them counts.
    std::string* m_string = nullptr;
    std::int64_t m_integer = 0;
    std::uint64_t m_unsigned = 0;
    std::string m_error;
};

// The quick route: a scanner for JSON in its plain form feeding the same handler. It takes strings with
// the common escapes and well-formed UTF-8, sizes as plain unsigned integers, literals and any nesting;
// anything else (a negative or fractional number, a surrogate escape, a token longer than a megabyte, any
// error, any rule the handler refuses) ends it with "not plain", and the full reader then reads the text from
// its start, so every result and every error stays the full reader's. It reads the text in a fraction of
// the full reader's time because it copies nothing it does not keep.
class PlainScanner {
  public:
    explicit PlainScanner(ManifestObserver* observer) : m_handler(m_position, observer) {}

    // The manifest, or nothing when the text is not plain (see above).
    std::optional<Manifest> read(const std::function<std::string_view()>& next_piece) {
        try {
            // An empty piece marks the end of the text. It still leads to a scan, with last set,
            // so that a token left waiting is judged as final.
            for (;;) {
                const std::string_view piece = next_piece();
                const bool last = piece.empty();
                // The text before m_at is used up. What remains is one unfinished token, moved to
                // the front so that the next piece continues it.
                if (m_at == m_text.size()) {
                    m_text.clear();
                } else {
                    m_text.erase(0, m_at);
                }
                m_at = 0;
                // A waiting token is scanned again from its start with each piece, so this bounds
                // the repeated work as well as the memory.
                if (m_text.size() > MAX_CARRY) {
                    return std::nullopt;
                }
                m_text.append(piece);
                if (!scan(last)) {
                    return std::nullopt;
                }
                if (last) {
                    // A text that breaks off inside a container, or holds nothing but spaces, ends
                    // in another state than done.
                    if (m_state != State::done || m_at != m_text.size()) {
                        return std::nullopt;
                    }
                    return m_handler.take();
                }
            }
        } catch (...) {
            return std::nullopt;  // the full reader reports what went wrong
        }
    }

  private:
    // The longest token carried from one piece to the next.
    static constexpr std::size_t MAX_CARRY = 1024 * 1024;

    // What may come next. The two states that allow a closing sign in place of a first element
    // hold only right after the opening one, which is how empty objects and arrays pass.
    enum class State { value, value_or_close, key_or_close, key, colon, comma_or_close, done };
    // more means that the piece ended inside a token: m_at still points at its start and m_state
    // is unchanged, so the next scan reads it again as a whole.
    enum class Step { done, more, not_plain };

    static bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

    // Scans what m_text holds from m_at; false when the text is not plain. Stops before a token that may
    // go on in the next piece (unless `last`).
    bool scan(bool last) {
        const std::size_t end = m_text.size();
        while (true) {
            while (m_at < end && is_space(m_text[m_at])) {
                ++m_at;
            }
            if (m_at == end) {
                return true;
            }
            const char c = m_text[m_at];
            Step step = Step::not_plain;
            switch (m_state) {
                case State::done:
                    // Something other than space follows the finished manifest.
                    return false;
                case State::colon:
                    if (c != ':') {
                        return false;
                    }
                    ++m_at;
                    m_state = State::value;
                    continue;
                case State::comma_or_close:
                    if (c == ',') {
                        ++m_at;
                        // Neither of these states takes a closing sign, so in [1,] the bracket
                        // reaches value and the text is not plain.
                        m_state = m_open.back() == '{' ? State::key : State::value;
                        continue;
                    }
                    if (!close(c)) {
                        return false;
                    }
                    continue;
                case State::key_or_close:
                case State::key:
                    if (c == '}' && m_state == State::key_or_close) {
                        if (!close(c)) {
                            return false;
                        }
                        continue;
                    }
                    if (c != '"') {
                        return false;
                    }
                    step = string_token(last);
                    if (step == Step::done) {
                        // A key the handler refuses, such as a repeated one, also ends the quick
                        // route; the full reader then finds it again and words the error.
                        if (!m_handler.key(m_string)) {
                            return false;
                        }
                        m_state = State::colon;
                    }
                    break;
                case State::value_or_close:
                    if (c == ']') {
                        if (!close(c)) {
                            return false;
                        }
                        continue;
                    }
                    [[fallthrough]];
                case State::value:
                    step = value(c, last);
                    break;
            }
            if (step == Step::not_plain) {
                return false;
            }
            if (step == Step::more) {
                return true;
            }
        }
    }

    // The value starting with `c`.
    Step value(char c, bool last) {
        switch (c) {
            case '{':
                ++m_at;
                m_open.push_back('{');
                // Set without after_value, because the container is only a complete value once
                // close has seen its end.
                m_state = State::key_or_close;
                // The largest size_t is the JSON library's mark for an element count not known in
                // advance; the handler ignores it.
                return m_handler.start_object(static_cast<std::size_t>(-1)) ? Step::done : Step::not_plain;
            case '[':
                ++m_at;
                m_open.push_back('[');
                m_state = State::value_or_close;
                return m_handler.start_array(static_cast<std::size_t>(-1)) ? Step::done : Step::not_plain;
            case '"': {
                const Step step = string_token(last);
                if (step == Step::done) {
                    // The handler may move m_string away, which does no harm as string_token
                    // clears it before filling it again.
                    return after_value(m_handler.string(m_string));
                }
                return step;
            }
            case 't':
                return literal("true", last, [&] { return m_handler.boolean(true); });
            case 'f':
                return literal("false", last, [&] { return m_handler.boolean(false); });
            case 'n':
                return literal("null", last, [&] { return m_handler.null(); });
            default:
                if (c >= '0' && c <= '9') {
                    return number(last);
                }
                return Step::not_plain;
        }
    }

    // Follows each complete value, closed containers included. With nothing left open that was the
    // outermost value and only spaces may follow; otherwise a comma or a closing sign must.
    Step after_value(bool accepted) {
        if (!accepted) {
            return Step::not_plain;
        }
        m_state = m_open.empty() ? State::done : State::comma_or_close;
        return Step::done;
    }

    // Takes only the sign that matches the innermost open container, so [} is refused. From
    // comma_or_close any character but a comma arrives here, so a stray letter after a value is
    // refused here too.
    bool close(char c) {
        if (m_open.empty() || (c == '}' && m_open.back() != '{') || (c == ']' && m_open.back() != '[') ||
            (c != '}' && c != ']')) {
            return false;
        }
        ++m_at;
        // Popped before after_value looks at m_open, or the outermost closing sign would not lead
        // to done.
        m_open.pop_back();
        const bool accepted = c == '}' ? m_handler.end_object() : m_handler.end_array();
        return after_value(accepted) == Step::done;
    }

    template <class Emit>
    Step literal(std::string_view word, bool last, const Emit& emit) {
        const std::string_view rest = std::string_view(m_text).substr(m_at);
        if (rest.size() < word.size()) {
            // A piece ending in "tr" may still become "true" and waits; "tx" cannot, and at the
            // end of the text nothing more will come.
            return !last && word.starts_with(rest) ? Step::more : Step::not_plain;
        }
        if (!rest.starts_with(word)) {
            return Step::not_plain;
        }
        // What follows the word is left to the next state: in "truex" the x is refused there as
        // neither comma nor closing sign.
        m_at += word.size();
        return after_value(emit());
    }

    // An unsigned integer without fraction or exponent that fits 64 bits; anything else is not plain.
    Step number(bool last) {
        const std::size_t end = m_text.size();
        std::size_t i = m_at;
        std::uint64_t value = 0;
        for (; i < end && m_text[i] >= '0' && m_text[i] <= '9'; ++i) {
            const auto digit = static_cast<std::uint64_t>(m_text[i] - '0');
            // Tests for overflow before it happens. The largest value ends in 5: with
            // 1844674407370955161 so far, a digit 5 gives exactly that limit and passes, while a 6
            // lowers the bound to ...160 and is refused.
            if (value > (UINT64_MAX - digit) / 10) {
                return Step::not_plain;
            }
            value = value * 10 + digit;
        }
        if (i == end) {
            // Digits that touch the end of a piece may go on in the next one: "12" and "34" are
            // the size 1234. At the end of the text a number cannot be what closes a manifest.
            return last ? Step::not_plain : Step::more;
        }
        const char next = m_text[i];
        // A lone 0 is one digit long and passes; 07 has a leading zero, which JSON does not allow.
        if ((m_text[m_at] == '0' && i - m_at > 1) || next == '.' || next == 'e' || next == 'E') {
            return Step::not_plain;
        }
        m_at = i;
        return after_value(m_handler.number_unsigned(value));
    }

    // Skips whole groups of 8 bytes none of which is '"', '\\', a control character or a byte of a multi-byte
    // sequence: where `from` or the first such group lies.
    static std::size_t plain_run_end(std::string_view text, std::size_t from) {
        constexpr std::uint64_t ONES = 0x0101'0101'0101'0101U;
        constexpr std::uint64_t HIGH = 0x8080'8080'8080'8080U;
        // Not zero exactly when some byte of v is zero: taking 1 from such a byte borrows and sets
        // its top bit, and ~v drops bytes that had theirs set before. The borrow can mark a higher
        // byte wrongly, but only above a real zero, so the yes-or-no answer holds.
        const auto any_zero = [](std::uint64_t v) { return (v - ONES) & ~v & HIGH; };
        for (; from + 8 <= text.size(); from += 8) {
            std::uint64_t group = 0;
            // Copied because the text need not be aligned for a 64-bit read.
            std::memcpy(&group, text.data() + from, 8);
            // The xor makes a byte equal to the wanted sign zero, which any_zero finds. Taking
            // away 0x20 finds control characters: 0x1F borrows and gets its top bit set, while a
            // space gives 0. The last term finds bytes from 0x80 up. Only zero or not zero is
            // asked, so the byte order of the machine does not matter.
            const std::uint64_t special = any_zero(group ^ (ONES * '"')) | any_zero(group ^ (ONES * '\\')) |
                                          ((group - ONES * 0x20) & ~group & HIGH) | (group & HIGH);
            if (special != 0) {
                break;
            }
        }
        return from;
    }

    // The string token at m_at into m_string.
    Step string_token(bool last) {
        const std::string_view text = m_text;
        const std::size_t end = text.size();
        // An earlier attempt at this same token may have left a part of it here.
        m_string.clear();
        std::size_t i = m_at + 1;
        // Start of the stretch not yet copied; it is appended in one go at the next escape,
        // multi-byte sequence or closing quote.
        std::size_t plain_from = i;
        while (true) {
            i = plain_run_end(text, i);
            // Steps to the special byte within the group that stopped the run, or through a
            // remainder of fewer than 8 bytes.
            while (i < end) {
                const auto b = static_cast<unsigned char>(text[i]);
                if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) {
                    break;
                }
                ++i;
            }
            if (i == end) {
                return last ? Step::not_plain : Step::more;
            }
            const auto b = static_cast<unsigned char>(text[i]);
            if (b == '"') {
                m_string.append(text.substr(plain_from, i - plain_from));
                // The only place here that moves m_at, so every other exit leaves the token whole
                // for another try.
                m_at = i + 1;
                return Step::done;
            }
            // JSON wants control characters escaped; a raw one is an error.
            if (b < 0x20) {
                return Step::not_plain;
            }
            std::size_t length = 0;
            if (b == '\\') {
                m_string.append(text.substr(plain_from, i - plain_from));
                const Step step = escape(text, i, length);
                // A sequence cut by the end of a piece waits for the next one, but at the end of
                // the text it can never be completed.
                if (step != Step::done) {
                    return step == Step::more && last ? Step::not_plain : step;
                }
            } else {
                const Step step = utf8_sequence(text, i, length);
                if (step != Step::done) {
                    return step == Step::more && last ? Step::not_plain : step;
                }
                m_string.append(text.substr(plain_from, i - plain_from));
                m_string.append(text.substr(i, length));
            }
            i += length;
            plain_from = i;
        }
    }

    // The escape at `i`, appended to m_string; `length` is its length in the text.
    Step escape(std::string_view text, std::size_t i, std::size_t& length) {
        if (i + 1 >= text.size()) {
            return Step::more;
        }
        const char kind = text[i + 1];
        length = 2;
        switch (kind) {
            case '"':
            case '\\':
            case '/':
                m_string.push_back(kind);
                return Step::done;
            case 'b':
                m_string.push_back('\b');
                return Step::done;
            case 'f':
                m_string.push_back('\f');
                return Step::done;
            case 'n':
                m_string.push_back('\n');
                return Step::done;
            case 'r':
                m_string.push_back('\r');
                return Step::done;
            case 't':
                m_string.push_back('\t');
                return Step::done;
            case 'u':
                break;
            default:
                return Step::not_plain;
        }
        // The backslash, the u and four digits take six bytes, so i + 6 may equal the size but not
        // pass it.
        if (i + 6 > text.size()) {
            return Step::more;
        }
        unsigned code = 0;
        for (std::size_t k = i + 2; k < i + 6; ++k) {
            const char h = text[k];
            unsigned digit = 0;
            if (h >= '0' && h <= '9') {
                digit = static_cast<unsigned>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                digit = static_cast<unsigned>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                digit = static_cast<unsigned>(h - 'A' + 10);
            } else {
                return Step::not_plain;
            }
            code = code * 16 + digit;
        }
        if (code >= 0xD800 && code <= 0xDFFF) {
            return Step::not_plain;  // surrogate pairs: left to the full reader
        }
        length = 6;
        // Writes the code as UTF-8 in one, two or three bytes: 0xE9 becomes 0xC0 | 3 and 0x80 |
        // 0x29, the bytes C3 A9, and 0x20AC becomes E2 82 AC. Four bytes are not needed, as four
        // digits end at 0xFFFF.
        if (code < 0x80) {
            m_string.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            m_string.push_back(static_cast<char>(0xC0 | (code >> 6)));
            m_string.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            m_string.push_back(static_cast<char>(0xE0 | (code >> 12)));
            m_string.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            m_string.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
        return Step::done;
    }

    // The well-formed UTF-8 sequence at `i` (RFC 3629), its length in `length`.
    static Step utf8_sequence(std::string_view text, std::size_t i, std::size_t& length) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The range of the second byte, narrowed below for the leads where the full range would
        // let malformed sequences in.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // C0 and C1 could only start overlong forms and F5 upwards would pass U+10FFFF; these
        // leads fall to the last branch, as does a continuation byte without a lead.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // After E0 a second byte below A0 would be an overlong form; after ED one above 9F
            // would encode a surrogate.
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            // After F0 a second byte below 90 would be overlong; after F4 one above 8F would lie
            // beyond U+10FFFF.
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return Step::not_plain;
        }
        for (std::size_t k = 1; k < length; ++k) {
            // Asked byte by byte, so a wrong second byte is refused at once, even if the rest has
            // not arrived.
            if (i + k >= text.size()) {
                return Step::more;
            }
            const auto b = static_cast<unsigned char>(text[i + k]);
            if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) {
                return Step::not_plain;
            }
        }
        return Step::done;
    }

    // Declared before the handler, which keeps a reference to it.
    ReadPosition m_position;  // unused: errors are the full reader's
    ManifestHandler m_handler;
    std::string m_text;
    // The first byte of m_text not yet used up: between tokens, or at the start of one that waits
    // for more.
    std::size_t m_at = 0;
    State m_state = State::value;
    // The opening signs of the open containers, innermost last; they tell an object from an array
    // after a comma and at a closing sign.
    std::string m_open;
    std::string m_string;
};

// Tells the observer that a reading begins.
void restart(ManifestObserver* observer) {
    if (observer != nullptr) {
        observer->restart();
    }
}

// A whole text as one piece, given again after each rewind.
class WholeText : public ManifestSource {
  public:
    explicit WholeText(std::string_view text) : m_text(text) {}

    // Gives the whole text once, then the empty piece that marks its end.
    std::string_view next() override { return std::exchange(m_left, std::string_view()); }
    [[nodiscard]] bool rereadable() const override { return true; }
    void rewind() override { m_left = m_text; }
    [[nodiscard]] bool lost() const override { return false; }

  private:
    // A view only: the text must outlive this source.
    std::string_view m_text;
    // Starts full, so a first reading needs no rewind.
    std::string_view m_left = m_text;
};

}  // namespace

// Nothing comes back for a refused text, without a reason. Entries may have been reported to the
// observer by then, so whoever reads again has to restart it, as read_manifest does.
std::optional<Manifest> read_plain_manifest(const ManifestPieces& next_piece, ManifestObserver* observer) {
    restart(observer);
    return PlainScanner(observer).read(next_piece);
}

// Runs the full reader alone, for pieces that can be had only once. The restart comes first, since
// a quick reading that gave up may already have reported some of the same entries.
std::expected<Manifest, LauncherError> read_manifest(ManifestPieces next_piece, ManifestObserver* observer) {
    restart(observer);
    return json_detail::read_tracked_pieces<ManifestHandler>(std::move(next_piece), observer);
}

// Tries the quick route first, but only on a source that can be read again, because a refusal
// comes after pieces have been taken from it. Any other source goes straight to the full reader.
// source_lost tells the caller that the text, not its content, was the trouble.
ManifestReading read_manifest(ManifestSource& source, ManifestObserver* observer) {
    const ManifestPieces pieces = [&] { return source.next(); };
    const auto lost = [] {
        return ManifestReading{
            .manifest = std::unexpected(LauncherError::io("the manifest's text could not be read whole")),
            .source_lost = true};
    };
    if (source.rereadable()) {
        auto plain = read_plain_manifest(pieces, observer);
        // Asked before the result is looked at: a source that broke off may have ended the text
        // early, and the outcome would then say nothing about the manifest.
        if (source.lost()) {
            return lost();
        }
        if (plain) {
            return {.manifest = std::move(*plain), .source_lost = false};
        }
        source.rewind();
        // Going back to the start can fail as well, and the full reader would then be given an
        // incomplete text.
        if (source.lost()) {
            return lost();
        }
    }
    auto manifest = read_manifest(pieces, observer);
    if (source.lost()) {
        return lost();
    }
    return {.manifest = std::move(manifest), .source_lost = false};
}

// The text can be given twice, so the quick route is tried here too. WholeText is never lost, so
// source_lost can be dropped.
std::expected<Manifest, LauncherError> parse_manifest(std::string_view text) {
    WholeText source(text);
    return read_manifest(source).manifest;
}

}  // namespace vaelora
