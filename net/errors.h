#pragma once

#include <string>

#include "base/error.h"

namespace kelvane::net {

/// "EOF": the peer ended the stream.
extern const base::Error& ErrEOF;
/// "unexpected EOF": the stream ended inside a unit that had begun.
extern const base::Error& ErrUnexpectedEOF;
/// "use of closed network connection".
extern const base::Error& ErrClosed;

/// "i/o timeout": a deadline passed.
class TimeoutError : public base::ErrorBase {
  public:
    [[nodiscard]] std::string Text() const override { return "i/o timeout"; }
    [[nodiscard]] std::string TypeName() const override { return "*net.timeoutError"; }
};

/// A failed network operation: "read tcp 127.0.0.1:5000->127.0.0.1:80: connection refused".
class OpError : public base::ErrorBase {
  public:
    OpError(std::string op, std::string net, std::string source, std::string addr, base::Error cause)
        : op_(std::move(op)),
          net_(std::move(net)),
          source_(std::move(source)),
          addr_(std::move(addr)),
          cause_(std::move(cause)) {}
    [[nodiscard]] std::string Text() const override;
    [[nodiscard]] std::shared_ptr<const base::ErrorBase> Unwrap() const override { return cause_.Impl(); }
    [[nodiscard]] std::string TypeName() const override { return "*net.OpError"; }
    [[nodiscard]] const std::string& Op() const { return op_; }
    [[nodiscard]] const std::string& Net() const { return net_; }
    [[nodiscard]] const std::string& Source() const { return source_; }
    [[nodiscard]] const std::string& Address() const { return addr_; }
    [[nodiscard]] const base::Error& Cause() const { return cause_; }

  private:
    std::string op_, net_, source_, addr_;
    base::Error cause_;
};

/// A system call failure with its errno text ("connection refused").
class SyscallError : public base::ErrorBase {
  public:
    SyscallError(std::string call, int errnum) : call_(std::move(call)), errno_(errnum) {}
    [[nodiscard]] std::string Text() const override;
    [[nodiscard]] std::string TypeName() const override { return "*os.SyscallError"; }
    [[nodiscard]] int Errno() const { return errno_; }
    [[nodiscard]] const std::string& Call() const { return call_; }

  private:
    std::string call_;
    int errno_;
};

/// True if a deadline ended the operation (anywhere in the chain).
bool IsTimeout(const base::Error& err);
bool IsEOF(const base::Error& err);
bool IsClosed(const base::Error& err);

}  // namespace kelvane::net
