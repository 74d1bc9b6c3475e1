#pragma once

#include <cstddef>
#include <functional>
#include <string>

// What the verification reports while it runs: the "verify-progress" event.
namespace vaelora {

// Called after each finished file check with the count of finished checks and the number of entries; the
// calls come one at a time with increasing counts.
using VerifyProgress = std::function<void(std::size_t done, std::size_t total)>;

// The "verify-progress" payload {"done": n, "total": m} as JSON text.
[[nodiscard]] std::string verify_progress_json(std::size_t done, std::size_t total);

}  // namespace vaelora
