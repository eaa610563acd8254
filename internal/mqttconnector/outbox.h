#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "dittoprotocol/dittoprotocol.h"

namespace kelvane::mqttconnector {

/// Called with the answer to a request (or none) and an error (a failed publication).
using ResponseHandler = std::function<void(const std::optional<dittoprotocol::Message>& msg, const base::Error& err)>;

/// One publication for the dispatcher.
struct outboxMessage {
    std::string topic;
    int qos = 1;
    std::optional<dittoprotocol::DittoPayload> payload;
    ResponseHandler responseHandler;
};

/// The dispatcher's bounded queue of publications. A sender waits while `capacity` publications are pending,
/// except in two cases where waiting could close a cycle back to the dispatcher: the dispatcher itself never
/// waits (its own publications are always taken), and while the dispatcher runs a callback (which may wait
/// for the very task that is sending) senders are let past the bound by up to `busyAllowance` more. Beyond
/// that a sender is refused instead of waiting. Thread safe.
class outbox {
  public:
    enum class PutResult { Queued, Refused, Closed };

    outbox(std::size_t capacity, std::size_t busyAllowance) : capacity_(capacity), busyAllowance_(busyAllowance) {}

    PutResult Put(outboxMessage m, bool fromDispatcher);
    /// The oldest publication, or none.
    std::optional<outboxMessage> Take();
    /// Has a value whenever a publication may be pending (for the dispatcher's Select).
    base::Chan<base::Unit>& Ready() { return ready_; }
    /// Marks the span in which the dispatcher runs a callback (spans may nest).
    void SetBusy(bool busy);
    /// Refuses further publications and wakes every waiting sender.
    void Close();
    [[nodiscard]] std::size_t Len() const;

  private:
    void wakeSendersLocked();

    const std::size_t capacity_;
    const std::size_t busyAllowance_;
    mutable std::mutex mu_;
    std::deque<outboxMessage> q_;
    int busy_ = 0;
    bool closed_ = false;
    int waiting_ = 0;
    // Closed (and replaced) to wake every sender waiting for room at once.
    base::Chan<base::Unit> room_;
    base::Chan<base::Unit> ready_{1};
};

/// Marks the dispatcher busy for as long as it lives.
class busyGuard {
  public:
    explicit busyGuard(outbox& o) : o_(o) { o_.SetBusy(true); }
    ~busyGuard() { o_.SetBusy(false); }
    busyGuard(const busyGuard&) = delete;
    busyGuard& operator=(const busyGuard&) = delete;

  private:
    outbox& o_;
};

}  // namespace kelvane::mqttconnector
