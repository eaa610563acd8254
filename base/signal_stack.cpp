#include "base/signal_stack.h"

#include <signal.h>
#include <sys/mman.h>

namespace kelvane::base {

SignalStack::SignalStack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) {
        return;
    }
    void* mem = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) {
        return;
    }
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = kSize;
    if (::sigaltstack(&ss, nullptr) != 0) {
        ::munmap(mem, kSize);
        return;
    }
    mem_ = mem;
}

SignalStack::~SignalStack() {
    if (mem_ == nullptr) {
        return;
    }
    // Switched off before it is freed, so that a late signal never runs on unmapped memory.
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    ::sigaltstack(&ss, nullptr);
    ::munmap(mem_, kSize);
}

}  // namespace kelvane::base
