/*
 * Reads, copies and writes whole files for the publisher, reporting failures as values. Hashing
 * and copying share one read loop, which differs only in the sink that receives each block. Writes
 * create a file that must be new, flush it and close it, and delete it again if any of those steps
 * after creation fails; replacing a file adds a rename and a folder flush. The tree lock is
 * separate: no write here checks it, so callers take it first and keep the returned value alive
 * while they write.
 */
#include "tree_files.hpp"

#include <cstddef>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "core/sha256.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/folder.hpp"
#include "storage/atomic_file.hpp"

namespace vaelora::publish {

namespace fs = std::filesystem;

namespace {

// One MiB (1,048,576 bytes), held on the heap because a block this large could overflow a thread's
// stack.
constexpr std::size_t BUFFER_SIZE = 1 << 20;

// Drops its own error, since callers are already returning the failure that led to the cleanup.
void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Reads `in` to its end, digesting every byte and handing it to `observe` and then to `sink`.
template <class Sink>
std::expected<FileDigest, LauncherError> digest_through(platform::File& in, const ByteObserver& observe,
                                                        Sink&& sink) {
    std::vector<std::byte> buffer(BUFFER_SIZE);
    Sha256 digest;
    FileDigest out;
    while (true) {
        auto got = in.read(buffer);
        if (!got) {
            return std::unexpected(got.error());
        }
        // A read of zero bytes marks the end, so an empty file yields size 0 and the SHA-256 of no
        // bytes.
        if (*got == 0) {
            break;
        }
        // Covers only the bytes just read, as a read may fill less than the buffer. The next read
        // overwrites them, so an observer that needs them later must copy them.
        const std::string_view bytes(reinterpret_cast<const char*>(buffer.data()), *got);
        digest.update(bytes);
        if (observe) {
            observe(bytes);
        }
        if (auto passed = sink(std::span<const std::byte>(buffer.data(), *got)); !passed) {
            return std::unexpected(passed.error());
        }
        out.size += *got;
    }
    out.sha256 = digest.hex_final();
    return out;
}

// Makes a file just written durable and closes it, reporting a failure of either.
std::expected<void, LauncherError> finish(platform::File& file) {
    // When the flush fails the file is still open, and closing it is left to the caller.
    if (auto flushed = file.flush(); !flushed) {
        return flushed;
    }
    return file.close();
}

}  // namespace

fs::path temporary_path(const fs::path& target) {
    return unique_temporary_path(target);
}

std::expected<FileDigest, LauncherError> hash_file(const fs::path& path, const ByteObserver& observe) {
    auto in = platform::File::open_regular_for_reading(path);
    if (!in) {
        return std::unexpected(in.error());
    }
    return digest_through(
        *in, observe, [](std::span<const std::byte>) -> std::expected<void, LauncherError> { return {}; });
}

std::expected<FileDigest, LauncherError> copy_and_hash(const fs::path& source, const fs::path& target,
                                                       const ByteObserver& observe) {
    auto in = platform::File::open_regular_for_reading(source);
    if (!in) {
        return std::unexpected(in.error());
    }
    // Opened after the source, so an unreadable source leaves no empty target. A failure here
    // returns without removal, because a file already at that name is not ours to delete.
    auto out = platform::File::create_new(target, platform::Readers::everyone);
    if (!out) {
        return std::unexpected(out.error());
    }
    auto copied =
        digest_through(*in, observe, [&](std::span<const std::byte> bytes) { return out->write(bytes); });
    if (copied) {
        if (auto done = finish(*out); !done) {
            copied = std::unexpected(done.error());
        }
    }
    if (!copied) {
        // Closed first: Windows deletes no file that is still open.
        (void)out->close();
        remove_quietly(target);
    }
    return copied;
}

std::expected<void, LauncherError> write_new_file(const fs::path& path, std::string_view content,
                                                  platform::Readers readers) {
    auto file = platform::File::create_new(path, readers);
    if (!file) {
        return std::unexpected(file.error());
    }
    auto written = file->write(std::as_bytes(std::span(content.data(), content.size())));
    if (written) {
        written = finish(*file);
    }
    // Reached with either the write's or the flush's error, which the cleanup below leaves
    // untouched.
    if (!written) {
        (void)file->close();
        remove_quietly(path);
    }
    return written;
}

std::expected<void, LauncherError> write_file_replacing(const fs::path& target, std::string_view content) {
    const fs::path temporary = temporary_path(target);
    auto written = write_new_file(temporary, content, platform::Readers::everyone);
    if (!written) {
        return written;
    }
    if (auto renamed = platform::replace_file(temporary, target); !renamed) {
        remove_quietly(temporary);
        return renamed;
    }
    // An error from here comes after the rename, so the new content may already stand at `target`
    // although the call failed.
    return platform::flush_folder(target.parent_path());
}

std::expected<platform::FileLock, LauncherError> create_and_lock(const fs::path& out,
                                                                 const fs::path& folder) {
    std::error_code ec;
    // Must precede the lock, whose file lies directly in `out`.
    fs::create_directories(folder, ec);
    if (ec) {
        return std::unexpected(LauncherError::from_io(ec, "cannot create " + folder.string()));
    }
    return lock_tree(out);
}

std::expected<platform::FileLock, LauncherError> lock_tree(const fs::path& out) {
    const fs::path lock_file = out / ".vaelora-publish.lock";
    auto lock = platform::FileLock::try_acquire(lock_file);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    // Two layers of result: an error above means the attempt itself failed, an empty value here
    // means the lock is held elsewhere.
    if (!*lock) {
        return std::unexpected(LauncherError::other("another vaelora-publish is writing this tree (" +
                                                    path_text(lock_file) + " is locked)"));
    }
    return std::move(**lock);
}

}  // namespace vaelora::publish
