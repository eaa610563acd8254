#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kelvane::base {

/// The payload of an error. Typed errors derive from it; `As<T>` finds them anywhere in a cause chain.
class ErrorBase {
  public:
    virtual ~ErrorBase() = default;
    /// The full text, including the texts of wrapped causes where the error embeds them.
    [[nodiscard]] virtual std::string Text() const = 0;
    /// The wrapped error, or an empty pointer.
    [[nodiscard]] virtual std::shared_ptr<const ErrorBase> Unwrap() const { return nullptr; }
    /// The Go-style type name printed by %T.
    [[nodiscard]] virtual std::string TypeName() const { return "*errors.errorString"; }
};

/// An error value: empty means "no error". Copies share the same payload, so `Is` compares identity,
/// which makes package-level sentinel errors work as in Go.
class Error {
  public:
    Error() = default;
    explicit Error(std::shared_ptr<const ErrorBase> impl) : impl_(std::move(impl)) {}

    /// A plain error with the given text.
    static Error New(std::string text);
    /// An error for a constant at namespace or function scope, to be bound to a reference: it is never destroyed,
    /// so that a task still running while the process exits can compare with it and copy it.
    static const Error& Lasting(std::string text);
    static const Error& Lasting(Error err);
    /// An error carrying a typed payload.
    template <typename T, typename... Args>
    static Error Make(Args&&... args) {
        return Error(std::make_shared<const T>(std::forward<Args>(args)...));
    }

    [[nodiscard]] bool IsNil() const { return impl_ == nullptr; }
    explicit operator bool() const { return impl_ != nullptr; }
    /// The error's text; empty for no error.
    [[nodiscard]] std::string Text() const { return impl_ ? impl_->Text() : std::string(); }
    [[nodiscard]] Error Cause() const { return impl_ ? Error(impl_->Unwrap()) : Error(); }
    [[nodiscard]] const ErrorBase* Get() const { return impl_.get(); }
    [[nodiscard]] const std::shared_ptr<const ErrorBase>& Impl() const { return impl_; }

    friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

  private:
    std::shared_ptr<const ErrorBase> impl_;
};

/// An error whose text is given and which keeps `cause` retrievable (what %w produces).
class WrappedError : public ErrorBase {
  public:
    WrappedError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
    [[nodiscard]] std::string Text() const override { return text_; }
    [[nodiscard]] std::shared_ptr<const ErrorBase> Unwrap() const override { return cause_.Impl(); }
    [[nodiscard]] std::string TypeName() const override { return "*fmt.wrapError"; }

  private:
    std::string text_;
    Error cause_;
};

/// The first error of type T in the chain starting at err, or nullptr.
template <typename T>
const T* As(const Error& err) {
    for (auto p = err.Impl(); p; p = p->Unwrap()) {
        if (const auto* typed = dynamic_cast<const T*>(p.get())) {
            return typed;
        }
    }
    return nullptr;
}

/// True when target is err itself or any of its causes (identity of the payload).
bool Is(const Error& err, const Error& target);

/// An error whose text is `text` and whose cause is `cause` (no formatting).
Error WrapText(std::string text, Error cause);

}  // namespace kelvane::base
