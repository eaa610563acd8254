#pragma once

#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "net/conn.h"
#include "net/http/http.h"

namespace kelvane::handler::testing {

/// A response writer that records what a handler does with it. It offers `Flush` always and `Hijack` when
/// given a connection to hand out (or an error to fail with); the head is captured when it is written.
class RecordingWriter : public http::ResponseWriter {
  public:
    http::Header& GetHeader() override { return header_; }
    void WriteHeader(int status) override {
        std::lock_guard lock(mu_);
        if (status_ != 0) {
            return;
        }
        status_ = status;
        written_ = header_;
    }
    net::IoResult Write(const char* buf, std::size_t len) override {
        WriteHeader(200);
        std::lock_guard lock(mu_);
        if (writeErr_) {
            return {0, writeErr_};
        }
        if (roomSet_ && body_.size() + len > room_) {
            ++overruns_;
        }
        body_.append(buf, len);
        return {len, {}};
    }
    net::IoResult Room(bool wait) override {
        std::lock_guard lock(mu_);
        if (!roomSet_) {
            return {std::numeric_limits<std::size_t>::max(), {}};
        }
        const std::size_t left = room_ > body_.size() ? room_ - body_.size() : 0;
        if (left == 0 && wait) {
            return {0, stalledErr_};
        }
        return {left, {}};
    }
    base::Error Flush() override {
        std::lock_guard lock(mu_);
        ++flushes_;
        return {};
    }
    [[nodiscard]] bool CanFlush() const override { return true; }
    base::Result<std::shared_ptr<net::Conn>> Hijack() override {
        std::lock_guard lock(mu_);
        ++hijacks_;
        if (hijackErr_) {
            return hijackErr_;
        }
        if (!hijackConn_) {
            return base::Error::New("hijack not supported");
        }
        return hijackConn_;
    }
    [[nodiscard]] bool CanHijack() const override { return hijackConn_ != nullptr; }
    base::Error Abort() override {
        std::lock_guard lock(mu_);
        ++aborts_;
        return {};
    }

    /// What `Hijack` hands out.
    void SetHijackConn(std::shared_ptr<net::Conn> c) { hijackConn_ = std::move(c); }
    void SetHijackError(base::Error err) { hijackErr_ = std::move(err); }
    /// A client that takes the first n body bytes and nothing more: `Room` counts down from n, and a wait for
    /// room fails with err. A write beyond the room is an overrun (the bytes are kept all the same).
    void SetRoom(std::size_t n, base::Error err) {
        std::lock_guard lock(mu_);
        roomSet_ = true;
        room_ = n;
        stalledErr_ = std::move(err);
    }
    /// Every body write fails with err from now on.
    void SetWriteError(base::Error err) {
        std::lock_guard lock(mu_);
        writeErr_ = std::move(err);
    }

    [[nodiscard]] int Status() const {
        std::lock_guard lock(mu_);
        return status_;
    }
    /// The header as it was when the head was written.
    [[nodiscard]] http::Header WrittenHeader() const {
        std::lock_guard lock(mu_);
        return written_;
    }
    [[nodiscard]] std::string Body() const {
        std::lock_guard lock(mu_);
        return body_;
    }
    [[nodiscard]] int Flushes() const {
        std::lock_guard lock(mu_);
        return flushes_;
    }
    [[nodiscard]] int Hijacks() const {
        std::lock_guard lock(mu_);
        return hijacks_;
    }
    /// Writes that went beyond what `Room` offered.
    [[nodiscard]] int Overruns() const {
        std::lock_guard lock(mu_);
        return overruns_;
    }
    /// Answers ended as broken.
    [[nodiscard]] int Aborts() const {
        std::lock_guard lock(mu_);
        return aborts_;
    }

  private:
    mutable std::mutex mu_;
    http::Header header_;
    http::Header written_;
    int status_ = 0;
    std::string body_;
    int flushes_ = 0;
    int hijacks_ = 0;
    int aborts_ = 0;
    std::shared_ptr<net::Conn> hijackConn_;
    base::Error hijackErr_;
    base::Error writeErr_;
    bool roomSet_ = false;
    std::size_t room_ = 0;
    base::Error stalledErr_;
    int overruns_ = 0;
};

}  // namespace kelvane::handler::testing
