#pragma once

#include <chrono>
#include <functional>

namespace kelvane::testing {

/// Checks `pred` every millisecond until it holds or `limit` has passed; returns its last value. For tests that
/// wait for a state another task reaches (a line logged, a waiter parked, tasks ended) with a generous limit,
/// in place of a fixed sleep.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kelvane::testing
