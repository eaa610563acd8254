#pragma once

#include <vector>

namespace kelvane::http2 {

/// The write role: produce frames under the session lock, write them with the lock released. Invariant: at most
/// one task holds it; `TryTake` and `GiveUp` are called under the session lock only, and only the holder
/// touches `Buf()`, also outside the lock. Who may hold it is in README.md.
class WriteRole {
  public:
    /// Takes the role; false when another task holds it.
    bool TryTake() {
        if (held_) {
            return false;
        }
        held_ = true;
        return true;
    }
    void GiveUp() { held_ = false; }
    [[nodiscard]] bool Held() const { return held_; }
    /// The holder's frames to write.
    std::vector<char>& Buf() { return buf_; }

  private:
    bool held_ = false;
    std::vector<char> buf_;
};

}  // namespace kelvane::http2
