#pragma once

#include <cstdint>

namespace kelvane::bench {

/// How many times operator new has been called in this process so far. Linking alloc_count.cpp into a
/// benchmark replaces the global operator new and delete with counting ones that forward to malloc and free.
std::uint64_t Allocations();

}  // namespace kelvane::bench
