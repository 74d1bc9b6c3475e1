// Reads manifest.json straight into a Manifest as the JSON reader walks the text (also while it arrives). A
// manifest lists every file of a release (100,000 entries are realistic, a million happen); building a
// generic document first and mapping it afterwards took several times longer and several times the memory,
// so the record rules (required keys, repeated keys, exact types, the array form) are applied here, event by
// event, and the entries go straight into compact records (catalogue/manifest_files.hpp).

#include <iterator>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "catalogue/remote.hpp"
#include "core/json.hpp"
#include "core/json_position.hpp"

namespace vaelora {

namespace {

using json_detail::ReadPosition;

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
    skipped_object,
    skipped_array
};

constexpr std::string_view MANIFEST_KEYS[] = {"version", "generated_at", "hash", "files"};
constexpr std::string_view ENTRY_KEYS[] = {"path", "size", "sha256"};
constexpr int SKIP = -1;

struct Level {
    explicit Level(Frame f) : frame(f) {}

    Frame frame;
    // Values seen so far in an array; bit set of the record's keys seen in an object.
    std::size_t count = 0;
    unsigned seen = 0;
    // The record field the next value belongs to (SKIP: a key the record does not have).
    int field = SKIP;
    // Keys of this object that the record does not have, kept only to refuse a repeated one.
    std::unordered_set<std::string> other_keys;
};

class ManifestHandler : public nlohmann::json_sax<Json> {
  public:
    explicit ManifestHandler(const ReadPosition& position) : m_position(position) {}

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
        m_string = &v;
        return scalar(Kind::string);
    }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(Kind::object); }
    bool start_array(std::size_t) override { return open(Kind::array); }

    bool key(string_t& k) override {
        Level& level = m_stack.back();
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
            for (std::size_t i = 0; i < names.size(); ++i) {
                if ((level.seen & (1U << i)) == 0) {
                    std::string prefix =
                        level.frame == Frame::entry_object ? entry_prefix(m_manifest.files.size()) : "";
                    return fail(prefix + "missing field `" + std::string(names[i]) + "`");
                }
            }
        }
        m_stack.pop_back();
        return true;
    }

    bool end_array() override {
        const Level& level = m_stack.back();
        if (level.frame == Frame::manifest_array && level.count != 4) {
            return fail(wrong_length(level.count, "struct Manifest", 4));
        }
        if (level.frame == Frame::entry_array && level.count != 3) {
            return fail(entry_prefix(m_manifest.files.size()) +
                        wrong_length(level.count, "struct FileEntry", 3));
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
                ++level.count;
                return SKIP - 1;  // one value too many
            }
            return static_cast<int>(level.count++);
        }
        return level.field;
    }

    bool open(Kind kind) {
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
        if (manifest && field == 3 && kind == Kind::array) {
            m_stack.push_back(Level{Frame::files});
            return true;
        }
        return fail(wrong_type(manifest, field, kind));
    }

    bool scalar(Kind kind) {
        if (m_stack.empty()) {
            return fail(std::string("invalid type: ") + kind_name(kind) + ", expected struct Manifest");
        }
        Frame frame = m_stack.back().frame;
        if (frame == Frame::skipped_object || frame == Frame::skipped_array) {
            return true;
        }
        if (frame == Frame::files) {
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
        if (!files.set_path(*m_string)) {
            return fail(entry_prefix(files.size()) + "the manifest's paths are longer than 4 GiB together");
        }
        return true;
    }

    static std::string entry_prefix(std::size_t count) {
        return "files[" + std::to_string(count - 1) + "]: ";
    }

    std::string too_many(Frame frame) const {
        if (frame == Frame::manifest_array) {
            return wrong_length(m_stack.back().count, "struct Manifest", 4);
        }
        return entry_prefix(m_manifest.files.size()) +
               wrong_length(m_stack.back().count, "struct FileEntry", 3);
    }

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

    bool fail(std::string what) {
        m_error = what + " at " + m_position.text();
        return false;
    }

    const ReadPosition& m_position;
    std::vector<Level> m_stack;
    Manifest m_manifest;
    std::string* m_string = nullptr;
    std::int64_t m_integer = 0;
    std::uint64_t m_unsigned = 0;
    std::string m_error;
};

}  // namespace

std::expected<Manifest, LauncherError> parse_manifest(std::string_view text) {
    return json_detail::read_tracked<ManifestHandler>(text);
}

std::expected<Manifest, LauncherError> read_manifest(std::function<std::string_view()> next_piece) {
    return json_detail::read_tracked_pieces<ManifestHandler>(std::move(next_piece));
}

}  // namespace vaelora
