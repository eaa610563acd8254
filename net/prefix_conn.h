#pragma once

#include <mutex>
#include <string>

#include "net/conn.h"
#include "net/wrapped_conn.h"

namespace kelvane::net {

/// A Conn that first returns bytes already read from inner (by a parser that read ahead), then reads inner.
/// Writes, deadlines, addresses and Close go to inner.
class PrefixConn : public WrappedConn {
  public:
    PrefixConn(ConnPtr inner, std::string prefix) : WrappedConn(std::move(inner)), prefix_(std::move(prefix)) {}
    IoResult Read(char* buf, std::size_t len) override;

  private:
    std::mutex mu_;
    std::string prefix_;
    std::size_t off_ = 0;
};

/// inner itself when prefix is empty, else a `PrefixConn`.
ConnPtr WithPrefix(ConnPtr inner, std::string prefix);

}  // namespace kelvane::net
