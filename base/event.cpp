#include "base/event.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace kelvane::base {
namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the event's state is used as a futex word");

std::uint32_t* word(std::atomic<std::uint32_t>& a) {
    return reinterpret_cast<std::uint32_t*>(&a);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

}  // namespace

void Event::Set() noexcept {
    if (state_.exchange(kSet, std::memory_order_acq_rel) == kSleeping) {
        ::syscall(SYS_futex, word(state_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }
}

void Event::Wait() noexcept { (void)wait(nullptr); }

bool Event::WaitUntil(Clock::time_point deadline) noexcept {
    if (deadline == Clock::time_point::max()) {
        return wait(nullptr);
    }
    return wait(&deadline);
}

bool Event::wait(const Clock::time_point* deadline) noexcept {
    timespec abs{};
    if (deadline != nullptr) {
        // steady_clock is CLOCK_MONOTONIC, the clock of FUTEX_WAIT_BITSET's absolute time-out.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
        if (ns <= 0) {
            return IsSet();
        }
        abs.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        abs.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    std::uint32_t s = state_.load(std::memory_order_acquire);
    for (;;) {
        if (s == kSet) {
            return true;
        }
        if (s == kUnset && !state_.compare_exchange_weak(s, kSleeping, std::memory_order_acquire)) {
            continue;  // s now holds what changed it
        }
        // Returns at once if the word is no longer kSleeping, so a Set between the check and the sleep is not
        // missed; a wake-up may also be spurious (the loop checks again).
        long r = ::syscall(SYS_futex, word(state_), FUTEX_WAIT_BITSET_PRIVATE, kSleeping,
                           deadline != nullptr ? &abs : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
        s = state_.load(std::memory_order_acquire);
        if (r != 0 && errno == ETIMEDOUT) {
            return s == kSet;
        }
    }
}

}  // namespace kelvane::base
