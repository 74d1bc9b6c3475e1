/*
 * Turns a folder of game files into a platform's published tree. publish_release checks and lists
 * the input, takes the lock, and copies new content and chunk indexes under temporary names while
 * digesting it; only when all of that has worked are the copies renamed into place. The documents
 * follow, with version.txt last, so a new version is announced only after everything it refers to
 * is there. Pruning of older files comes at the very end. The digests gathered while staging feed
 * the manifest, the index names and the pruning alike.
 */
#include "release_tree.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>

#include "catalogue/chunk_index.hpp"
#include "catalogue/data_path.hpp"
#include "catalogue/remote.hpp"
#include "core/clock.hpp"
#include "core/parallel_loop.hpp"
#include "core/release_signature.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "gzip_text.hpp"
#include "platform/files.hpp"
#include "tree_files.hpp"

namespace vaelora::publish {

namespace fs = std::filesystem;

namespace {

// Refusal lists stay readable: the first ones are shown, the rest counted.
constexpr std::size_t MAX_LISTED_PROBLEMS = 50;

// Uses "/" on every system, as manifest paths do. At the top the folder is empty and no slash is
// added: "" and "a.txt" give "a.txt", not "/a.txt".
std::string join(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

// The words complete a sentence that begins with "is " in scan_release_folder.
const char* kind_text(fs::file_type type) {
    switch (type) {
        case fs::file_type::fifo:
            return "a named pipe";
        case fs::file_type::socket:
            return "a socket";
        case fs::file_type::block:
        case fs::file_type::character:
            return "a device";
        default:
            return "not a regular file";
    }
}

struct Problem {
    std::string path;
    std::string reason;
};

// Gives the full count first, then at most MAX_LISTED_PROBLEMS lines: 60 problems show 50 lines
// and "... and 10 more".
LauncherError refusal(const std::vector<Problem>& problems, const fs::path& input) {
    std::string text = std::to_string(problems.size()) + " name(s) in " + input.string() +
                       " cannot be published (the launcher could not install them):";
    for (std::size_t i = 0; i < problems.size() && i < MAX_LISTED_PROBLEMS; ++i) {
        text += "\n  " + printable(problems[i].path) + ": " + problems[i].reason;
    }
    if (problems.size() > MAX_LISTED_PROBLEMS) {
        text += "\n  ... and " + std::to_string(problems.size() - MAX_LISTED_PROBLEMS) + " more";
    }
    return LauncherError::other(std::move(text));
}

// The result of bringing one file into the data folder: its entry, the temporary copy still to be
// renamed into place (none when the published file already had the same bytes), and for a large file the
// bytes of its chunk index.
struct Staged {
    FileEntry entry;
    std::optional<fs::path> temporary;
    // The final path below data/, set for unchanged files as well.
    fs::path target;
    // Empty for a file under the threshold; stage_indexes skips those.
    std::string index;
};

// Chunks a large file while it is read for its digest, so that its index costs no second read.
class IndexWhileReading {
  public:
    explicit IndexWhileReading(const fs::path& source) {
        std::error_code ec;
        // On failure file_size returns the largest possible value, which would pass the
        // comparison, so the error code has to be checked as well.
        m_wanted = fs::file_size(source, ec) >= CHUNK_INDEX_MIN_FILE_SIZE && !ec;
    }

    // An observer for one reading of the file; each call starts over.
    ByteObserver observer() {
        // With an empty observer the file is only digested, and m_chunker stays unset, which
        // finish takes as "no index".
        if (!m_wanted) {
            return {};
        }
        // stage_file may read the source twice, first to compare and then to copy. Without this
        // reset the second reading's chunks would be added to those of the first.
        m_chunker.emplace();
        m_chunks.clear();
        // The observer refers to this object, which therefore must stay alive and in place until
        // the reading is over.
        return [this](std::string_view bytes) {
            m_chunker->update(std::as_bytes(std::span(bytes.data(), bytes.size())), m_chunks);
        };
    }

    // The index of what the last observer saw, or nothing for a file under the threshold.
    std::string finish(const FileEntry& entry) {
        // The size is tested again with the count actually read, because the file may have shrunk
        // since the constructor looked at it.
        if (!m_chunker || entry.size < CHUNK_INDEX_MIN_FILE_SIZE) {
            return {};
        }
        // Must run before m_chunks is used, as the chunker may still add the chunk it was holding
        // when the bytes ended. Call finish once, after one complete reading.
        m_chunker->finish(m_chunks);
        const auto digest = digest_from_hex(entry.sha256);
        return write_chunk_index(
            {entry.size, digest.value_or(Sha256Digest{}), chunker_parameters(), m_chunks});
    }

  private:
    bool m_wanted = false;
    std::optional<Chunker> m_chunker;
    std::vector<ChunkRecord> m_chunks;
};

// Runs on several workers at once and changes nothing that is live: it leaves either a published
// file it found identical or a temporary copy for put_in_place to rename. The entry is filled in
// both cases.
std::expected<Staged, LauncherError> stage_file(const SourceFile& file, const fs::path& data_dir) {
    Staged staged;
    staged.target = data_file_path(data_dir, file.path);
    std::error_code ec;
    // A folder that exists already is not an error, so workers may ask for the same one.
    fs::create_directories(staged.target.parent_path(), ec);
    if (ec) {
        return std::unexpected(LauncherError::from_io(
            ec, "cannot create the folder " + staged.target.parent_path().string() + " for " + file.path));
    }
    // symlink_status does not follow links, so a link in the published tree is not taken for the
    // regular file it points to and is never kept as "unchanged".
    const auto status = fs::symlink_status(staged.target, ec);
    if (status.type() == fs::file_type::directory) {
        return std::unexpected(
            LauncherError::other(staged.target.string() +
                                 " is a folder in the published tree but a file in this release; remove it "
                                 "or publish into a new tree"));
    }
    // A published file of the same length may already hold these bytes: leave it untouched, so caches
    // and downloads in progress keep a stable file.
    IndexWhileReading index(file.source);
    if (status.type() == fs::file_type::regular) {
        std::error_code source_ec;
        // Two error codes are used because a successful second call would clear the failure of the
        // first.
        const auto published_size = fs::file_size(staged.target, ec);
        const auto source_size = fs::file_size(file.source, source_ec);
        // Equal sizes are the cheap test: only then are both files read in full. A file that grew
        // from 40 to 41 bytes goes straight to the copy.
        if (!ec && !source_ec && published_size == source_size) {
            auto published = hash_file(staged.target);
            auto source = hash_file(file.source, index.observer());
            // An unreadable source ends the release, while an unreadable published file only means
            // that it is copied anew.
            if (!source) {
                return std::unexpected(source.error());
            }
            if (published && *published == *source) {
                staged.entry = FileEntry{file.path, source->size, source->sha256};
                // The index is built for an unchanged file too, since the one in the tree may be
                // missing or in an older format; stage_indexes decides whether to write it.
                staged.index = index.finish(staged.entry);
                return staged;
            }
        }
    }
    const fs::path temporary = temporary_path(staged.target);
    std::error_code ignored;
    // Clears what an interrupted run may have left under this name; a file that is not there is no
    // error.
    fs::remove(temporary, ignored);
    auto copied = copy_and_hash(file.source, temporary, index.observer());
    if (!copied) {
        return std::unexpected(copied.error());
    }
    // Size and digest come from the copying itself, so the entry describes the bytes in the
    // temporary file even if the source changed after it was listed or compared.
    staged.entry = FileEntry{file.path, copied->size, copied->sha256};
    staged.temporary = temporary;
    staged.index = index.finish(staged.entry);
    return staged;
}

// Digests and copies every file, `jobs` at a time. The first failure stops the others and every
// temporary copy is removed.
std::expected<std::vector<Staged>, LauncherError> stage_all(const std::vector<SourceFile>& files,
                                                            const fs::path& data_dir, unsigned jobs) {
    // One slot per file: workers write to separate elements and need no lock, and the order of
    // `files` is kept whichever worker finishes first. The manifest hash depends on that order.
    std::vector<std::optional<Staged>> results(files.size());
    ParallelOptions options{.workers = std::max(jobs, 1U), .chunk = 1, .stop = {}};
    // Copies of a stop_source share one stop state, so a request made through `failed` reaches the
    // loop that was given `options`.
    std::stop_source failed = options.stop;
    std::mutex error_mutex;
    std::optional<LauncherError> first_error;
    parallel_for(files.size(), options, [&](std::size_t i, std::size_t /*worker*/) {
        auto staged = stage_file(files[i], data_dir);
        if (!staged) {
            // Several workers can fail before the stop takes effect; the lock guards first_error,
            // and later errors are dropped.
            std::lock_guard lock(error_mutex);
            if (!first_error) {
                first_error = staged.error();
            }
            failed.request_stop();
            return;
        }
        results[i] = std::move(*staged);
    });

    std::vector<Staged> staged;
    staged.reserve(files.size());
    for (auto& result : results) {
        // Slots are empty for files that failed or were never started. On success all are filled,
        // so nothing is missing from the result.
        if (result) {
            staged.push_back(std::move(*result));
        }
    }
    if (first_error) {
        // Files found unchanged have no temporary copy, so the published ones are left alone here.
        for (const auto& s : staged) {
            if (s.temporary) {
                std::error_code ignored;
                fs::remove(*s.temporary, ignored);
            }
        }
        return std::unexpected(*first_error);
    }
    return staged;
}

// A chunk index written under a temporary name, to be renamed to its content name.
struct StagedIndex {
    fs::path temporary;
    fs::path target;
};

// Deletes temporary names only, never a target, and ignores failures because the caller is already
// reporting an error. Callers that have just one kind pass an empty list for the other.
void remove_temporaries(const std::vector<Staged>& staged, const std::vector<StagedIndex>& indexes) {
    std::error_code ignored;
    for (const auto& s : staged) {
        if (s.temporary) {
            fs::remove(*s.temporary, ignored);
        }
    }
    for (const auto& index : indexes) {
        fs::remove(index.temporary, ignored);
    }
}

// Writes the index of every large file under a temporary name in the platform's index/ folder. An index
// already published with the same bytes is left alone (its name is its file's content, so caches may keep it
// for ever); one with other bytes (an older format) is replaced. Each content is written once, however many
// paths hold it. On failure nothing written here is left behind.
std::expected<std::vector<StagedIndex>, LauncherError> stage_indexes(const std::vector<Staged>& staged,
                                                                     const fs::path& platform_dir) {
    std::vector<StagedIndex> written;
    std::set<std::string> seen;
    // Cleans up the indexes written so far; the staged data copies belong to publish_release,
    // which removes them when this function fails.
    auto fail = [&](LauncherError error) -> std::expected<std::vector<StagedIndex>, LauncherError> {
        remove_temporaries({}, written);
        return std::unexpected(std::move(error));
    };
    for (const auto& s : staged) {
        // insert reports false for a digest seen before, so two paths with the same content lead
        // to a single index.
        if (s.index.empty() || !seen.insert(s.entry.sha256).second) {
            continue;
        }
        const fs::path target = platform_dir / chunk_index_name(s.entry.sha256);
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) {
            return fail(LauncherError::from_io(ec, "cannot create " + target.parent_path().string()));
        }
        const auto type = fs::symlink_status(target, ec).type();
        if (type == fs::file_type::regular) {
            Sha256 wanted;
            wanted.update(s.index);
            const auto present = hash_file(target);
            // An index that cannot be read counts as different and is replaced. The size
            // comparison comes first and settles it for indexes of another length.
            if (present && present->size == s.index.size() && present->sha256 == wanted.hex_final()) {
                continue;
            }
        } else if (type != fs::file_type::not_found) {
            // A folder or a link under the index's name is reported and left for the user to
            // remove.
            return fail(LauncherError::other(target.string() + " is in the way of a chunk index; remove it"));
        }
        const fs::path temporary = temporary_path(target);
        fs::remove(temporary, ec);
        if (auto done = write_new_file(temporary, s.index, platform::Readers::everyone); !done) {
            return fail(done.error());
        }
        // Recorded only once the file is complete; from here on `fail` and the caller know that it
        // has to be renamed or removed.
        written.push_back({temporary, target});
    }
    return written;
}

// Deletes what the manifest does not list below the data folder, then folders left empty. Returns the
// number of files deleted.
std::expected<std::size_t, LauncherError> prune_unlisted(const fs::path& data_dir,
                                                         const std::unordered_set<std::string>& listed) {
    std::size_t removed = 0;
    // Returns whether the folder is empty afterwards.
    auto prune_folder = [&](auto& self, const fs::path& folder,
                            const std::string& relative) -> std::expected<bool, LauncherError> {
        std::error_code ec;
        // The folder is listed in full before anything is deleted, because it is unspecified
        // whether a directory iterator notices changes made while it runs.
        std::vector<fs::directory_entry> entries;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            entries.push_back(*it);
        }
        if (ec) {
            return std::unexpected(LauncherError::from_io(ec, "cannot list " + folder.string()));
        }
        bool empty = true;
        for (const auto& entry : entries) {
            // Built exactly like the paths in `listed`, relative to the starting folder and with
            // "/", or the lookup below would miss and delete files that are still needed.
            const std::string path = join(relative, path_text(entry.path().filename()));
            // Links are not followed: a link to a folder is treated as a file and deleted itself,
            // and nothing outside the tree is reached through it.
            const auto type = entry.symlink_status(ec).type();
            if (type == fs::file_type::directory) {
                auto now_empty = self(self, entry.path(), path);
                if (!now_empty) {
                    return now_empty;
                }
                // Also removes folders that were empty from the start. One that cannot be removed
                // is no error; it just makes its parent count as not empty.
                if (*now_empty && fs::remove(entry.path(), ec)) {
                    continue;
                }
                empty = false;
            } else if (!listed.contains(path)) {
                if (!fs::remove(entry.path(), ec)) {
                    return std::unexpected(
                        LauncherError::from_io(ec, "cannot delete " + entry.path().string()));
                }
                // Counts files, not the folders removed along with them.
                ++removed;
            } else {
                empty = false;
            }
        }
        return empty;
    };
    // The answer for the top folder itself is not used, so that folder stays even when nothing is
    // left in it.
    auto done = prune_folder(prune_folder, data_dir, "");
    if (!done) {
        return std::unexpected(done.error());
    }
    return removed;
}

// Compares whole components, not characters: "/srv/game2" does not start with "/srv/game", though
// its text does. A path starts with itself.
bool starts_with(const fs::path& path, const fs::path& prefix) {
    auto [p, q] = std::mismatch(path.begin(), path.end(), prefix.begin(), prefix.end());
    return q == prefix.end();
}

}  // namespace

std::expected<std::vector<SourceFile>, LauncherError> scan_release_folder(const fs::path& input,
                                                                          const PlatformRules& rules) {
    std::error_code ec;
    if (!fs::is_directory(input, ec)) {
        return std::unexpected(LauncherError::other("the input " + input.string() + " is not a folder"));
    }
    std::vector<SourceFile> files;
    // Bad names are collected instead of ending the scan, so one run shows them all.
    std::vector<Problem> problems;
    // Folders still to list: where they lie and their manifest path.
    std::vector<std::pair<fs::path, std::string>> pending = {{input, ""}};
    while (!pending.empty()) {
        // Moved into variables of its own before pop_back, since the loop below adds to `pending`
        // and may reallocate it.
        auto [folder, relative] = std::move(pending.back());
        pending.pop_back();
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path& at = it->path();
            const std::string path = join(relative, path_text(at.filename()));
            if (auto problem = name_problem(path_text(at.filename()), rules)) {
                problems.push_back({path, *problem});
                // A folder with a bad name is not entered, so it is reported once and not again
                // for every file below it.
                continue;
            }
            std::error_code type_ec;
            // Looks at the entry itself; following links would publish a linked file or folder as
            // if it lay here.
            const auto type = it->symlink_status(type_ec).type();
            if (type_ec) {
                return std::unexpected(LauncherError::from_io(type_ec, "cannot examine " + at.string()));
            }
            if (type == fs::file_type::symlink) {
                problems.push_back({path, "is a symbolic link; put the file itself in the release"});
            } else if (type == fs::file_type::directory) {
                pending.emplace_back(at, path);
            } else if (type == fs::file_type::regular) {
                files.push_back({path, at});
            } else {
                problems.push_back({path, std::string("is ") + kind_text(type)});
            }
        }
        // Checked after the loop because a failed opening or increment ends it just like the last
        // entry does; otherwise a half-read folder would pass for a complete one.
        if (ec) {
            return std::unexpected(LauncherError::from_io(ec, "cannot list " + folder.string()));
        }
    }
    // Folder listings come in no fixed order. Sorting gives the same manifest and the same hash
    // for the same files on every run.
    std::ranges::sort(files, {}, &SourceFile::path);

    if (rules.windows_names) {
        // Windows folders ignore letter case, so two such names would be one file there.
        std::map<std::string, std::string> seen;
        for (const auto& file : files) {
            // "Data/a.pak" and "data/a.pak" share the key "data/a.pak"; emplace keeps the first,
            // and the second is reported against it. Only ASCII letters are folded.
            auto [it, inserted] = seen.emplace(ascii_lower(file.path), file.path);
            if (!inserted) {
                problems.push_back({file.path, "differs from " + it->second + " only in letter case"});
            }
        }
    }
    if (!problems.empty()) {
        // Problems from the walk and from the letter-case check are merged in path order, so the
        // ones cut off from a long list are the same each time.
        std::ranges::sort(problems, {}, &Problem::path);
        return std::unexpected(refusal(problems, input));
    }
    if (files.empty()) {
        return std::unexpected(LauncherError::other("the input " + input.string() + " holds no files"));
    }
    // The whole path must match, in the same letter case: "bin/Vaelora" does not satisfy
    // "Vaelora".
    if (!std::ranges::any_of(files, [&](const SourceFile& f) { return f.path == rules.game_executable; })) {
        return std::unexpected(LauncherError::other("the game executable \"" + rules.game_executable +
                                                    "\" is missing at the top of " + input.string() +
                                                    "; the launcher starts it from there"));
    }
    return files;
}

// Digests one line per file, "path<TAB>size<TAB>sha256<LF>", in the order given; the same files in
// another order give another hash. Paths from scan_release_folder hold no control characters, so a
// tab or line feed cannot blur the fields. Version and date are left out: publishing the same
// files under a new version keeps the hash.
std::string manifest_hash(const std::vector<FileEntry>& files) {
    Sha256 digest;
    for (const auto& file : files) {
        digest.update(file.path + "\t" + std::to_string(file.size) + "\t" + file.sha256 + "\n");
    }
    return digest.hex_final();
}

// The hash and the "files" list come from the same vector in the same order, so a reader can
// recompute one from the other.
Json manifest_json(const std::string& version, const std::string& generated_at,
                   const std::vector<FileEntry>& files) {
    Json manifest = Json::object();
    manifest["version"] = version;
    manifest["generated_at"] = generated_at;
    manifest["hash"] = manifest_hash(files);
    Json list = Json::array();
    for (const auto& file : files) {
        list.push_back(to_json(file));
    }
    manifest["files"] = std::move(list);
    return manifest;
}

std::expected<void, LauncherError> check_separate(const fs::path& input, const fs::path& out) {
    std::error_code ec;
    // weakly_canonical resolves links and ".." and also accepts a path whose end does not exist
    // yet, as the output may not on a first release.
    const fs::path a = fs::weakly_canonical(fs::absolute(input), ec);
    const fs::path b = fs::weakly_canonical(fs::absolute(out), ec);
    if (ec) {
        return std::unexpected(LauncherError::from_io(ec, "cannot resolve " + out.string()));
    }
    // Tested both ways: an output below the input would be scanned as game files in the next run,
    // and an input below the output could be overwritten or pruned. "/build/game" with
    // "/build/game/tree" is refused, while "/build/game-out" passes.
    if (starts_with(a, b) || starts_with(b, a)) {
        return std::unexpected(LauncherError::other("the input " + input.string() + " and the output " +
                                                    out.string() + " overlap; use separate folders"));
    }
    return {};
}

namespace {

// Renames the staged copies, then the new indexes, into place and flushes the folders that changed. The
// indexes go live with the data, before the documents that name their files.
std::expected<void, LauncherError> put_in_place(const std::vector<Staged>& staged,
                                                const std::vector<StagedIndex>& indexes,
                                                ReleaseSummary& summary) {
    // A set, so a folder that received many files is flushed once.
    std::set<fs::path> touched_folders;
    for (const auto& s : staged) {
        // Counted for unchanged files too: this is the size of the whole release, not of what was
        // copied.
        summary.bytes += s.entry.size;
        if (s.temporary) {
            if (auto renamed = platform::replace_file(*s.temporary, s.target); !renamed) {
                return renamed;
            }
            touched_folders.insert(s.target.parent_path());
            ++summary.written;
        }
    }
    for (const auto& index : indexes) {
        if (auto renamed = platform::replace_file(index.temporary, index.target); !renamed) {
            return renamed;
        }
        touched_folders.insert(index.target.parent_path());
        ++summary.indexes_written;
    }
    // A rename lasts through a crash only once its folder is flushed. Doing this before the
    // documents are written keeps a manifest from surviving without the files it lists.
    for (const auto& folder : touched_folders) {
        if (auto synced = platform::flush_folder(folder); !synced) {
            return synced;
        }
    }
    return {};
}

// The documents, each replaced by a rename: manifest.json.gz, manifest.json, with a signer release.sig, and
// version.txt last.
std::expected<void, LauncherError> write_documents(const ReleaseOptions& options,
                                                   const std::vector<FileEntry>& entries,
                                                   ReleaseSummary& summary) {
    const Json manifest = manifest_json(options.version, utc_now_rfc3339(), entries);
    summary.hash = manifest["hash"].get<std::string>();
    summary.files = entries.size();
    // The text is made once and used for the compressed copy, the file and the signed statement,
    // which must all cover the same bytes. The replace handler writes a substitute for invalid
    // UTF-8, where the default one would throw.
    const std::string manifest_text = manifest.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    // The compressed copy first: a server that sends it in place of manifest.json (gzip_static) must never
    // send an older one beside a newer manifest.json.
    auto compressed = gzip_text(manifest_text);
    if (!compressed) {
        return std::unexpected(compressed.error());
    }
    if (auto written = write_file_replacing(summary.platform_dir / "manifest.json.gz", *compressed);
        !written) {
        return written;
    }
    if (auto written = write_file_replacing(summary.platform_dir / "manifest.json", manifest_text);
        !written) {
        return written;
    }
    if (options.signer) {
        // Uses the trimmed version, the form a reader gets from version.txt, where a newline
        // follows it.
        auto statement = statement_file(*options.signer, GAME_RELEASE_KIND, options.platform.name,
                                        trim_white_space(options.version), manifest_text);
        if (!statement) {
            return std::unexpected(statement.error());
        }
        // Comes after the manifest it vouches for and before version.txt, so whoever sees the new
        // version finds the matching statement.
        if (auto written = write_file_replacing(summary.platform_dir / RELEASE_STATEMENT_NAME, *statement);
            !written) {
            return written;
        }
    }
    return write_file_replacing(summary.platform_dir / "version.txt", options.version + "\n");
}

// Deletes the data files of older releases that `entries` no longer lists, and the indexes no entry names
// any more (those of files that changed or left).
std::expected<void, LauncherError> prune_release(const std::vector<FileEntry>& entries,
                                                 ReleaseSummary& summary) {
    std::unordered_set<std::string> listed;
    std::unordered_set<std::string> named;
    for (const auto& entry : entries) {
        listed.insert(entry.path);
        // The same threshold as in IndexWhileReading::finish, so `named` holds the indexes this
        // release really has.
        if (entry.size >= CHUNK_INDEX_MIN_FILE_SIZE) {
            // Only the file name, because prune_unlisted compares paths relative to the index
            // folder it is started in.
            named.insert(path_text(fs::path(chunk_index_name(entry.sha256)).filename()));
        }
    }
    auto pruned = prune_unlisted(summary.platform_dir / "data", listed);
    if (!pruned) {
        return std::unexpected(pruned.error());
    }
    summary.pruned = *pruned;
    const fs::path index_dir = summary.platform_dir / fs::path(chunk_index_name("")).parent_path();
    std::error_code ec;
    // A platform without large files may have no index folder, and listing a missing one would
    // fail the run.
    if (fs::is_directory(index_dir, ec)) {
        auto pruned_indexes = prune_unlisted(index_dir, named);
        if (!pruned_indexes) {
            return std::unexpected(pruned_indexes.error());
        }
        summary.indexes_pruned = *pruned_indexes;
    }
    return {};
}

// Checks the version and the folders, and lists the release's files.
std::expected<std::vector<SourceFile>, LauncherError> release_files(const ReleaseOptions& options) {
    // These checks come before publish_release creates or locks anything, so a refused version,
    // folder or file name leaves the output untouched. The cheap ones run before the folder is
    // scanned.
    if (auto problem = version_problem(options.version)) {
        return std::unexpected(LauncherError::other(*problem));
    }
    if (auto separate = check_separate(options.input, options.out); !separate) {
        return std::unexpected(separate.error());
    }
    return scan_release_folder(options.input, options.platform);
}

}  // namespace

std::expected<ReleaseSummary, LauncherError> publish_release(const ReleaseOptions& options) {
    auto files = release_files(options);
    if (!files) {
        return std::unexpected(files.error());
    }
    ReleaseSummary summary;
    summary.platform_dir = options.out / options.platform.name;
    const fs::path data_dir = summary.platform_dir / "data";
    // Kept in a variable to the end of the function, so it covers staging, renaming, the documents
    // and pruning.
    auto lock = create_and_lock(options.out, data_dir);
    if (!lock) {
        return std::unexpected(lock.error());
    }

    auto staged = stage_all(*files, data_dir, options.jobs);
    if (!staged) {
        return std::unexpected(staged.error());
    }
    auto indexes = stage_indexes(*staged, summary.platform_dir);
    if (!indexes) {
        // stage_indexes has already removed its own files; what remains are the data copies from
        // stage_all.
        remove_temporaries(*staged, {});
        return std::unexpected(indexes.error());
    }
    if (auto placed = put_in_place(*staged, *indexes, summary); !placed) {
        return std::unexpected(placed.error());
    }
    // Keeps the sorted order of the scan, on which manifest_hash depends.
    std::vector<FileEntry> entries;
    entries.reserve(staged->size());
    for (const auto& s : *staged) {
        entries.push_back(s.entry);
    }
    if (auto written = write_documents(options, entries, summary); !written) {
        return std::unexpected(written.error());
    }
    // Last, once the new documents are in place: pruned earlier, files would vanish while the old
    // manifest still lists them.
    if (options.prune) {
        if (auto pruned = prune_release(entries, summary); !pruned) {
            return std::unexpected(pruned.error());
        }
    }
    return summary;
}

}  // namespace vaelora::publish
