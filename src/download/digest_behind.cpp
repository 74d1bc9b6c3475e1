/*
 * Pieces pass to the helper thread through a single slot guarded by the mutex; both sides wait on
 * one condition variable for the slot's flag to change.
 */
#include "download/digest_behind.hpp"

#include "core/thread_start.hpp"

namespace vaelora {

DigestBehind::DigestBehind() {
    try {
        m_thread = start_thread([this] { run(); });
    } catch (...) {
        // No thread: `add` digests on the caller's.
    }
}

DigestBehind::~DigestBehind() {
    settle();
    {
        // The thread member joins right after this body, so without the flag and the wake-up below
        // run would wait forever.
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
}

void DigestBehind::add(std::span<const std::byte> piece) {
    if (!m_thread.joinable()) {
        m_digest.update(piece);
        return;
    }
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return !m_has_piece; });
    m_piece = piece;
    m_has_piece = true;
    m_changed.notify_all();
}

void DigestBehind::settle() {
    if (m_thread.joinable()) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_has_piece; });
    }
}

std::string DigestBehind::hex_final() {
    settle();
    return m_digest.hex_final();
}

void DigestBehind::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_has_piece || m_stop; });
        if (!m_has_piece) {
            return;
        }
        const auto piece = m_piece;
        // Digesting runs unlocked, yet the flag stays set until it ends: a caller that sees it
        // clear may reuse the piece's memory and finish the digest.
        lock.unlock();
        m_digest.update(piece);
        lock.lock();
        m_has_piece = false;
        m_changed.notify_all();
    }
}

}  // namespace vaelora
