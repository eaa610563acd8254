#include "net/http2/validator.h"

#include <charconv>

#include "net/http/grammar.h"

namespace kelvane::http2 {

namespace {

// RFC 9110 tchar, lower-case letters only (HTTP/2 names are lower-case).
bool legalName(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (unsigned char c : name) {
        if (!http::IsTokenChar(c) || (c >= 'A' && c <= 'Z')) {
            return false;
        }
    }
    return true;
}

enum class valueFault { none, malformed, badRequest };

// NUL, CR, LF and white space at either end make the message malformed (RFC 9113 8.2.1); other control
// characters make a value that HTTP/1.1 peers must not see (RFC 9110 5.5).
valueFault checkValue(std::string_view value) {
    if (!value.empty()) {
        auto ws = [](char c) { return c == ' ' || c == '\t'; };
        if (ws(value.front()) || ws(value.back())) {
            return valueFault::malformed;
        }
    }
    if (http::ValidFieldValue(value)) {
        return valueFault::none;
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        return valueFault::malformed;
    }
    return valueFault::badRequest;
}

// Fields that only mean something for one HTTP/1.1 hop. "connection" and "upgrade" pass on purpose: the
// tunnel's CONNECT requests carry them to the target.
bool connectionSpecific(std::string_view name) {
    return name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding";
}

}  // namespace

bool RequestValidator::fail(std::string reason) {
    if (reason_.empty()) {
        reason_ = std::move(reason);
    }
    return false;
}

void RequestValidator::refuse(std::string reason) {
    if (refusal_.empty()) {
        refusal_ = std::move(reason);
    }
}

bool RequestValidator::onPseudo(std::string_view name, std::string_view value) {
    if (inTrailers_) {
        return fail("pseudo-header in trailers");
    }
    if (sawRegular_) {
        return fail("pseudo-header after regular header");
    }
    unsigned bit = 0;
    std::string* slot = nullptr;
    if (name == ":method") {
        bit = kMethod;
        slot = &method_;
    } else if (name == ":scheme") {
        bit = kScheme;
        slot = &scheme_;
    } else if (name == ":authority") {
        bit = kAuthority;
        slot = &authority_;
    } else if (name == ":path") {
        bit = kPath;
        slot = &path_;
    } else if (name == ":protocol") {
        if (!extendedConnect_) {
            return fail(":protocol without extended CONNECT");
        }
        bit = kProtocol;
        slot = &protocol_;
    } else {
        return fail("unknown pseudo-header " + std::string(name));
    }
    if ((seen_ & bit) != 0) {
        return fail("duplicate pseudo-header " + std::string(name));
    }
    if (value.empty()) {
        return fail("empty pseudo-header " + std::string(name));
    }
    seen_ |= bit;
    *slot = std::string(value);
    return true;
}

bool RequestValidator::OnField(std::string_view name, std::string_view value) {
    if (Failed()) {
        return false;
    }
    listSize_ += name.size() + value.size() + 32;
    if (listSize_ > maxHeaderListSize_) {
        return fail("header list too large");
    }
    switch (checkValue(value)) {
        case valueFault::none:
            break;
        case valueFault::malformed:
            return fail("invalid value of " + std::string(name));
        case valueFault::badRequest:
            if (inTrailers_) {
                return fail("invalid value of " + std::string(name));  // too late for an answer
            }
            refuse("control character in " + std::string(name));
            break;
    }
    if (!name.empty() && name.front() == ':') {
        if (!legalName(name.substr(1))) {
            return fail("invalid pseudo-header name");
        }
        return onPseudo(name, value);
    }
    if (!legalName(name)) {
        return fail("invalid header name");
    }
    sawRegular_ = true;
    if (connectionSpecific(name)) {
        return fail("connection-specific header " + std::string(name));
    }
    if (name == "te" && value != "trailers") {
        return fail("te other than trailers");
    }
    if (inTrailers_) {
        trailers_.emplace_back(name, value);
        return true;
    }
    if (name == "content-length") {
        std::int64_t n = -1;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec != std::errc() || p != value.data() + value.size() || n < 0 || value.front() == '+') {
            return fail("invalid content-length");
        }
        if (contentLength_ >= 0 && contentLength_ != n) {
            return fail("conflicting content-length");
        }
        contentLength_ = n;
    }
    if (fields_.empty()) {
        fields_.reserve(8);  // a typical request head, in one allocation rather than by doubling
    }
    fields_.emplace_back(name, value);
    return true;
}

bool RequestValidator::OnHeadEnd(bool endStream) {
    if (Failed()) {
        return false;
    }
    if ((seen_ & kMethod) == 0) {
        return fail("missing :method");
    }
    if (method_ == "CONNECT") {
        // Plain HTTP/2 CONNECT carries only an authority; ours always names scheme and path too.
        if ((seen_ & (kAuthority | kScheme | kPath)) != (kAuthority | kScheme | kPath)) {
            return fail("CONNECT without :authority, :scheme and :path");
        }
    } else {
        if ((seen_ & kProtocol) != 0) {
            return fail(":protocol on a method other than CONNECT");
        }
        if ((seen_ & (kScheme | kPath)) != (kScheme | kPath)) {
            return fail("missing :scheme or :path");
        }
    }
    if (path_.front() != '/' && !(path_ == "*" && method_ == "OPTIONS")) {
        return fail("invalid :path");
    }
    // Well-formed frames, but nothing to pass on: answered 400 rather than reset.
    if (!http::IsToken(method_)) {
        refuse("invalid :method");
    } else if (!http::ValidRequestTarget(path_)) {
        refuse("invalid :path");
    } else if (http::HasDotSegment(path_)) {
        refuse("dot segment in :path");  // a path rule would see another path than the target resolves
    }
    if (!refusal_.empty()) {
        badRequest_ = true;  // the stream goes on (its body is discarded) and is checked as before
        return false;
    }
    if (endStream) {
        return OnEndStream();
    }
    return true;
}

void RequestValidator::BeginTrailers() { inTrailers_ = true; }

bool RequestValidator::OnTrailersEnd(bool endStream) {
    if (Failed()) {
        return false;
    }
    if (!endStream) {
        return fail("trailers without END_STREAM");
    }
    return OnEndStream();
}

bool RequestValidator::OnData(std::size_t n) {
    if (Failed()) {
        return false;
    }
    if (inTrailers_ || ended_) {
        return fail("DATA after trailers");
    }
    received_ += n;
    if (contentLength_ >= 0 && received_ > static_cast<std::uint64_t>(contentLength_)) {
        return fail("DATA beyond content-length");
    }
    return true;
}

bool RequestValidator::OnEndStream() {
    if (Failed()) {
        return false;
    }
    ended_ = true;
    if (contentLength_ >= 0 && received_ != static_cast<std::uint64_t>(contentLength_)) {
        return fail("DATA shorter than content-length");
    }
    return true;
}

}  // namespace kelvane::http2
