#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "core/sha256.hpp"

namespace vaelora {

// A SHA-256 computed on a helper thread one piece behind its caller, so that writing a file and digesting
// it overlap (a rebuild from an old copy is mostly these two). A piece handed to `add` must stay unchanged
// until the next `add` returns or `settle` or `hex_final` is called: callers fill one half of their buffer
// while the other is digested. Where no thread can be started, each piece is digested as it comes.
class DigestBehind {
  public:
    DigestBehind();
    ~DigestBehind();
    DigestBehind(const DigestBehind&) = delete;
    DigestBehind& operator=(const DigestBehind&) = delete;

    // Waits until the piece before is digested, then hands this one over.
    void add(std::span<const std::byte> piece);
    // Waits until every piece handed over is digested: the caller may reuse all of its buffer.
    void settle();
    // The digest of every piece, as Sha256::hex_final gives it.
    [[nodiscard]] std::string hex_final();

  private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::span<const std::byte> m_piece;
    bool m_has_piece = false;
    bool m_stop = false;
    Sha256 m_digest;
    std::jthread m_thread;  // last: started after, and joined before, the members it uses
};

}  // namespace vaelora
