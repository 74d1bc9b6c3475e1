#pragma once

#include <atomic>
#include <memory>

namespace vaelora {

// A flag shared between a command and the background work it starts; each holder keeps it alive.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

}  // namespace vaelora
