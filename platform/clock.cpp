/*
 * Takes milliseconds from the monotonic clock; the cast keeps the low 32 bits, so the count wraps.
 */
#include "platform/clock.h"

#include <chrono>

namespace dbr {

uint32_t SteadyClock::TickCount() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    return static_cast<uint32_t>(ms);
}

}  // namespace dbr
