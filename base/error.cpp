#include "base/error.h"

namespace kelvane::base {

namespace {

class TextError : public ErrorBase {
  public:
    explicit TextError(std::string text) : text_(std::move(text)) {}
    [[nodiscard]] std::string Text() const override { return text_; }

  private:
    std::string text_;
};

}  // namespace

Error Error::New(std::string text) { return Error(std::make_shared<const TextError>(std::move(text))); }

const Error& Error::Lasting(std::string text) { return Lasting(New(std::move(text))); }

const Error& Error::Lasting(Error err) { return *new Error(std::move(err)); }

bool Is(const Error& err, const Error& target) {
    if (target.IsNil()) {
        return err.IsNil();
    }
    for (auto p = err.Impl(); p; p = p->Unwrap()) {
        if (p == target.Impl()) {
            return true;
        }
    }
    return false;
}

Error WrapText(std::string text, Error cause) {
    return Error(std::make_shared<const WrappedError>(std::move(text), std::move(cause)));
}

}  // namespace kelvane::base
