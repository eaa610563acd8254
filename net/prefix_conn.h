#pragma once

#include <mutex>
#include <string>

#include "net/conn.h"

namespace kelvane::net {

/// A Conn that first returns bytes already read from inner (by a parser that read ahead), then reads inner.
/// Writes, deadlines, addresses and Close go to inner.
class PrefixConn : public Conn {
  public:
    PrefixConn(ConnPtr inner, std::string prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
    IoResult Read(char* buf, std::size_t len) override;
    IoResult Write(const char* buf, std::size_t len) override { return inner_->Write(buf, len); }
    base::Error Close() override { return inner_->Close(); }
    base::Error SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
    base::Error SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
    base::Error SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
    [[nodiscard]] Addr LocalAddr() const override { return inner_->LocalAddr(); }
    [[nodiscard]] Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
    [[nodiscard]] const ConnPtr& Inner() const { return inner_; }

  private:
    ConnPtr inner_;
    std::mutex mu_;
    std::string prefix_;
    std::size_t off_ = 0;
};

/// inner itself when prefix is empty, else a `PrefixConn`.
ConnPtr WithPrefix(ConnPtr inner, std::string prefix);

}  // namespace kelvane::net
