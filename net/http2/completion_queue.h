#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/spin_mutex.h"

namespace kelvane::http2 {

struct Stream;

/// Finished handlers' answers, waiting to be applied to the session. Invariant: one task at a time holds the
/// completion role (`TryClaim` .. `Release`) and applies every queued answer under one acquisition of the
/// session lock, so finishing handlers never sleep on it. The queue's own lock is taken inside the session lock
/// or alone, never the other way round, and only inside these methods. The role is given up before the queue
/// is looked at again, so an answer pushed meanwhile is seen by the holder or finds the role free.
class CompletionQueue {
  public:
    struct Item {
        std::shared_ptr<Stream> st;
        std::vector<std::string> head;
        std::string data;
    };

    /// Queues an answer (any task, no other lock needed).
    void Push(Item item) {
        std::lock_guard lock(mu_);
        items_.push_back(std::move(item));
    }
    /// Takes the completion role; false when another task holds it.
    bool TryClaim() { return !completing_.exchange(true); }
    /// Gives the role up; true when answers were queued meanwhile, so the caller is to try to claim it again.
    bool Release() {
        completing_.store(false);
        std::lock_guard lock(mu_);
        return !items_.empty();
    }
    std::size_t Queued() {
        std::lock_guard lock(mu_);
        return items_.size();
    }
    /// Under the session lock (by whoever applies answers there): calls apply on each queued answer, in order.
    template <typename F>
    void ApplyAll(F apply) {
        {
            std::lock_guard lock(mu_);
            if (items_.empty()) {
                return;
            }
            applying_.swap(items_);
        }
        for (auto& c : applying_) {
            apply(c);
        }
        applying_.clear();
    }

  private:
    base::SpinMutex mu_;
    std::vector<Item> items_;     // under mu_
    std::vector<Item> applying_;  // under the session lock, by the task in ApplyAll
    std::atomic<bool> completing_{false};
};

}  // namespace kelvane::http2
