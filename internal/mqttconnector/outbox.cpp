#include "internal/mqttconnector/outbox.h"

#include <utility>

namespace kelvane::mqttconnector {

outbox::PutResult outbox::Put(outboxMessage m, bool fromDispatcher) {
    for (;;) {
        base::Chan<base::Unit> room;
        {
            std::lock_guard lock(mu_);
            if (closed_) {
                return PutResult::Closed;
            }
            bool fits =
                fromDispatcher || q_.size() < capacity_ || (busy_ > 0 && q_.size() < capacity_ + busyAllowance_);
            if (fits) {
                q_.push_back(std::move(m));
                break;
            }
            if (busy_ > 0) {
                return PutResult::Refused;
            }
            room = room_;
            ++waiting_;
        }
        room.Recv();
    }
    ready_.TrySend({});
    return PutResult::Queued;
}

std::optional<outboxMessage> outbox::Take() {
    std::optional<outboxMessage> m;
    bool more = false;
    {
        std::lock_guard lock(mu_);
        if (q_.empty()) {
            return std::nullopt;
        }
        m.emplace(std::move(q_.front()));
        q_.pop_front();
        more = !q_.empty();
        wakeSendersLocked();
    }
    if (more) {
        ready_.TrySend({});
    }
    return m;
}

void outbox::SetBusy(bool busy) {
    std::lock_guard lock(mu_);
    busy_ += busy ? 1 : -1;
    if (busy) {
        wakeSendersLocked();
    }
}

void outbox::Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    q_.clear();
    waiting_ = 1;
    wakeSendersLocked();
}

std::size_t outbox::Len() const {
    std::lock_guard lock(mu_);
    return q_.size();
}

void outbox::wakeSendersLocked() {
    if (waiting_ == 0) {
        return;
    }
    room_.Close();
    room_ = base::Chan<base::Unit>();
    waiting_ = 0;
}

}  // namespace kelvane::mqttconnector
