#pragma once

#include <cstddef>
#include <utility>

#include "net/conn.h"

namespace kelvane::net {

/// A Conn that passes every call to an inner connection, as the base of wrappers that change only a few of
/// them: a subclass overrides what it changes and reaches the inner connection through `Inner()`. The inner
/// connection is held for the wrapper's whole life (it is released only after the subclass is destroyed), and
/// nothing is added to the calls it passes on, so their results and thread-safety are the inner one's.
class WrappedConn : public Conn {
  public:
    /// inner must not be null.
    explicit WrappedConn(ConnPtr inner) : inner_(std::move(inner)) {}

    IoResult Read(char* buf, std::size_t len) override { return inner_->Read(buf, len); }
    IoResult Write(const char* buf, std::size_t len) override { return inner_->Write(buf, len); }
    base::Error Close() override { return inner_->Close(); }
    base::Error CloseWrite() override { return inner_->CloseWrite(); }
    base::Error SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
    base::Error SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
    base::Error SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
    [[nodiscard]] Addr LocalAddr() const override { return inner_->LocalAddr(); }
    [[nodiscard]] Addr RemoteAddr() const override { return inner_->RemoteAddr(); }

    /// The wrapped connection.
    [[nodiscard]] const ConnPtr& Inner() const { return inner_; }

  private:
    const ConnPtr inner_;
};

}  // namespace kelvane::net
