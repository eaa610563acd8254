#pragma once

#include <optional>
#include <utility>

#include "base/check.h"
#include "base/error.h"

namespace kelvane::base {

/// A value or an error. Accessing the value of a failed result is a programming fault and ends the process.
template <typename T>
class [[nodiscard]] Result {
  public:
    Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Result(Error err) : err_(std::move(err)) {     // NOLINT(google-explicit-constructor)
        KELVANE_CHECK(err_, "base::Result: constructed from an empty error");
    }

    [[nodiscard]] bool ok() const { return !err_; }
    explicit operator bool() const { return ok(); }
    [[nodiscard]] const Error& error() const { return err_; }

    T& value() & { return check(), *value_; }
    const T& value() const& { return check(), *value_; }
    T&& value() && { return check(), std::move(*value_); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T value_or(T other) const { return ok() ? *value_ : std::move(other); }

  private:
    void check() const { KELVANE_CHECK(value_, "base::Result: value of a failed result: " + err_.Text()); }
    std::optional<T> value_;
    Error err_;
};

}  // namespace kelvane::base
