#pragma once

#include <cstddef>

namespace kelvane::base {

/// Gives the calling thread an alternate signal stack while the object lives, unless the thread has one
/// already (a sanitizer's, or one installed earlier): a handler of a fatal signal installed with SA_ONSTACK
/// then still runs when the thread's own stack overflowed. Every task thread holds one; the process entry
/// gives the main thread one that is never freed. Create and destroy it on the same thread.
class SignalStack {
  public:
    SignalStack();
    ~SignalStack();
    SignalStack(const SignalStack&) = delete;
    SignalStack& operator=(const SignalStack&) = delete;

    /// Room for a crash report's backtrace.
    static constexpr std::size_t kSize = 64 * 1024;

  private:
    void* mem_ = nullptr;  // ours to free; null when the thread had a stack already or none could be made
};

}  // namespace kelvane::base
