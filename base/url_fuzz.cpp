// Parses arbitrary text as a URL and as a request target; what parses must print and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/check.h"
#include "base/url.h"

namespace {

void check(bool ok, const char* what, std::string_view in) {
    KELVANE_CHECK(ok, std::string(what) + ": " + std::string(in));
}

// A relative reference whose first segment holds a colon is printed with "./" in front, or it would read back
// as a scheme; that "./" is then part of the path read back.
bool samePath(const kelvane::base::Url& u, const kelvane::base::Url& again) {
    if (again.Path() == u.Path()) {
        return true;
    }
    const std::string& p = u.Path();
    std::size_t colon = p.find(':');
    return u.Scheme().empty() && u.Hostname().empty() && colon != std::string::npos && p.find('/') > colon &&
           again.Path() == "./" + p;
}

void roundTrip(const kelvane::base::Url& u, std::string_view in) {
    const std::string text = u.StringWithPassword();
    auto again = kelvane::base::Url::Parse(text);
    check(again.ok(), "printed URL does not parse", in);
    check(again->Scheme() == u.Scheme() && again->Hostname() == u.Hostname() && again->Port() == u.Port() &&
              again->User() == u.User() && again->Password() == u.Password() && samePath(u, *again) &&
              again->RawQuery() == u.RawQuery() && again->Fragment() == u.Fragment(),
          "printed URL reads back different", in);
    if (u.HasPassword()) {
        check(u.String().find("xxxxx") != std::string::npos, "String() shows no redaction", in);
    }
    (void)u.RequestURI();
    (void)u.Host();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    if (auto u = kelvane::base::Url::Parse(in); u.ok()) {
        roundTrip(*u, in);
    }
    if (auto r = kelvane::base::Url::ParseRequestURI(in); r.ok()) {
        (void)r->RequestURI();
        (void)r->String();
    }
    return 0;
}
