// Reads arbitrary text as RFC 3339 and as an HTTP date; what reads must print and read back as the same instant.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/check.h"
#include "base/timetext.h"

namespace {

void check(bool ok, const char* what, std::string_view in) {
    KELVANE_CHECK(ok, std::string(what) + ": " + std::string(in));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvane::base;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    if (auto t = ParseRFC3339(in); t.ok()) {
        auto back = ParseRFC3339(FormatRFC3339Nano(*t));
        check(back.ok(), "printed time does not read", in);
        check(back->UnixNano() == t->UnixNano() && back->Offset() == t->Offset() && back->IsZero() == t->IsZero(),
              "printed time reads back different", in);
        auto whole = ParseRFC3339(FormatRFC3339(*t));
        check(whole.ok() && whole->UnixSeconds() == t->UnixSeconds(), "whole-second text differs", in);
        (void)t->String();
        (void)FormatHTTPDate(*t);
    }
    if (auto h = ParseHTTPDate(in); h.ok()) {
        auto back = ParseHTTPDate(FormatHTTPDate(*h));
        check(back.ok() && back->UnixNano() == h->UnixNano(), "HTTP date reads back different", in);
    }
    return 0;
}
