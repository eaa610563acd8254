#pragma once

#include <mutex>

namespace kelvane::atomic {

/// A boolean guarded by its own mutex, initially false; used where a start or a stop must happen once.
/// All operations are safe to call from any task.
class AtomicFlag {
  public:
    /// Makes the flag true; true only if it was false before (this call changed it).
    bool Set();
    /// Makes the flag false; true only if it was true before (this call changed it).
    bool Unset();
    [[nodiscard]] bool IsSet() const;

  private:
    mutable std::mutex mu_;
    bool value_ = false;
};

}  // namespace kelvane::atomic
