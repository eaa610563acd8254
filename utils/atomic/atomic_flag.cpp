#include "utils/atomic/atomic_flag.h"

namespace kelvane::atomic {

bool AtomicFlag::Set() {
    std::lock_guard lock(mu_);
    if (value_) {
        return false;
    }
    value_ = true;
    return true;
}

bool AtomicFlag::Unset() {
    std::lock_guard lock(mu_);
    if (!value_) {
        return false;
    }
    value_ = false;
    return true;
}

bool AtomicFlag::IsSet() const {
    std::lock_guard lock(mu_);
    return value_;
}

}  // namespace kelvane::atomic
