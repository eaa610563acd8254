#include "base/url.h"

#include <boost/url/authority_view.hpp>
#include <boost/url/host_type.hpp>
#include <boost/url/ipv6_address.hpp>

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/sprintf.h"

namespace kelvane::base {

namespace {

enum class Mode { Path, PathSegment, Host, UserPassword, QueryComponent, Fragment };

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The escaping table of RFC 3986 per component, as Go's standard library applies it, so that the text
// forms match what the cloud side writes and expects.
bool shouldEscape(unsigned char c, Mode mode) {
    if (isAlnum(c)) {
        return false;
    }
    if (mode == Mode::Host) {
        switch (c) {
            case '!':
            case '$':
            case '&':
            case '\'':
            case '(':
            case ')':
            case '*':
            case '+':
            case ',':
            case ';':
            case '=':
            case ':':
            case '[':
            case ']':
            case '<':
            case '>':
            case '"':
                return false;
            default:
                break;
        }
    }
    switch (c) {
        case '-':
        case '_':
        case '.':
        case '~':
            return false;
        case '$':
        case '&':
        case '+':
        case ',':
        case '/':
        case ':':
        case ';':
        case '=':
        case '?':
        case '@':
            switch (mode) {
                case Mode::Path:
                    return c == '?';
                case Mode::PathSegment:
                    return c == '/' || c == ';' || c == ',' || c == '?';
                case Mode::UserPassword:
                    return c == '@' || c == '/' || c == '?' || c == ':';
                case Mode::QueryComponent:
                    return true;
                case Mode::Fragment:
                    return false;
                case Mode::Host:
                    break;
            }
            break;
        default:
            break;
    }
    if (mode == Mode::Fragment) {
        switch (c) {
            case '!':
            case '(':
            case ')':
            case '*':
                return false;
            default:
                break;
        }
    }
    return true;
}

std::string escape(std::string_view s, Mode mode) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c == ' ' && mode == Mode::QueryComponent) {
            out += '+';
        } else if (shouldEscape(c, mode)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

// Decodes %-escapes; reason is set on a malformed escape (or a character a host may not contain).
std::string unescape(std::string_view s, Mode mode, std::string& reason) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0) {
                reason = Sprintf("invalid URL escape %q", s.substr(i, 3));
                return {};
            }
            // In a host, escapes may only stand for non-ASCII bytes (and "%25" for the zone separator).
            if (mode == Mode::Host && HexDigitValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
                reason = Sprintf("invalid URL escape %q", s.substr(i, 3));
                return {};
            }
            out += static_cast<char>(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2]));
            i += 2;
        } else if (c == '+' && mode == Mode::QueryComponent) {
            out += ' ';
        } else {
            if (mode == Mode::Host && c < 0x80 && shouldEscape(c, mode)) {
                reason = Sprintf("invalid character %q in host name", s.substr(i, 1));
                return {};
            }
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool validEncodedPath(std::string_view s) {
    for (char ch : s) {
        switch (ch) {
            case '!':
            case '$':
            case '&':
            case '\'':
            case '(':
            case ')':
            case '*':
            case '+':
            case ',':
            case ';':
            case '=':
            case ':':
            case '@':
            case '[':
            case ']':
            case '%':
                continue;
            default:
                if (shouldEscape(static_cast<unsigned char>(ch), Mode::Path)) {
                    return false;
                }
        }
    }
    return true;
}

bool hasControlByte(std::string_view s) {
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

bool allDigits(std::string_view s) {
    for (char ch : s) {
        if (ch < '0' || ch > '9') {
            return false;
        }
    }
    return true;
}

// The input as shown in errors: a password in "scheme://user:password@" becomes "xxxxx".
std::string redactInput(std::string_view s) {
    std::size_t start = s.find("//");
    if (start == std::string_view::npos) {
        return std::string(s);
    }
    start += 2;
    std::size_t end = s.find_first_of("/?#", start);
    if (end == std::string_view::npos) {
        end = s.size();
    }
    std::string_view authority = s.substr(start, end - start);
    std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) {
        return std::string(s);
    }
    std::size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) {
        return std::string(s);
    }
    std::string out(s.substr(0, start + colon + 1));
    out += "xxxxx";
    out += s.substr(start + at);
    return out;
}

bool looksLikeIPv6(std::string_view host) { return host.find(':') != std::string_view::npos; }

}  // namespace

std::string UrlError::Text() const { return op_ + " " + Quote(url_) + ": " + reason_; }

/// Splits a URL text in the order of the standard Go parser; Boost.URL checks the authority.
struct UrlParser {
    std::string_view input;
    bool viaRequest;
    std::string reason;

    Result<Url> fail(std::string why) const {
        return Error::Make<UrlError>("parse", redactInput(input), std::move(why));
    }

    bool parseAuthority(std::string_view authority, Url& u) {
        u.hasAuthority_ = true;
        std::string_view hostport = authority;
        std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            hostport = authority.substr(at + 1);
            for (char ch : userinfo) {
                auto c = static_cast<unsigned char>(ch);
                if (!isAlnum(c) && std::string_view("-._:~!$&'()*+,;=%@").find(ch) == std::string_view::npos) {
                    reason = "invalid userinfo";
                    return false;
                }
            }
            std::size_t colon = userinfo.find(':');
            u.user_ = unescape(userinfo.substr(0, colon), Mode::UserPassword, reason);
            if (!reason.empty()) {
                return false;
            }
            u.hasUser_ = true;
            if (colon != std::string_view::npos) {
                u.password_ = unescape(userinfo.substr(colon + 1), Mode::UserPassword, reason);
                if (!reason.empty()) {
                    return false;
                }
                u.hasPassword_ = true;
            }
        }

        // Port syntax first, so that the error names the port rather than the whole authority.
        std::string_view colonPort;
        if (!hostport.empty() && hostport.front() == '[') {
            std::size_t close = hostport.rfind(']');
            if (close == std::string_view::npos) {
                reason = "missing ']' in host";
                return false;
            }
            colonPort = hostport.substr(close + 1);
        } else if (std::size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
            colonPort = hostport.substr(colon);
        }
        if (!colonPort.empty() && (colonPort.front() != ':' || !allDigits(colonPort.substr(1)))) {
            reason = Sprintf("invalid port %q after host", colonPort);
            return false;
        }
        // port_number() would silently truncate; the range is checked on the text.
        if (colonPort.size() > 1) {
            std::string_view digits = colonPort.substr(1);
            while (digits.size() > 1 && digits.front() == '0') {
                digits.remove_prefix(1);
            }
            if (digits.size() > 5 || std::stoul(std::string(digits)) > 65535) {
                reason = Sprintf("invalid port %q after host", colonPort);
                return false;
            }
        }

        auto parsed = boost::urls::parse_authority(hostport);
        if (!parsed) {
            reason = Sprintf("invalid host %q", hostport.substr(0, hostport.size() - colonPort.size()));
            return false;
        }
        const boost::urls::authority_view& av = *parsed;
        switch (av.host_type()) {
            case boost::urls::host_type::ipv6:
            case boost::urls::host_type::ipvfuture: {
                // Kept as written, without the brackets.
                std::string_view enc(av.encoded_host().data(), av.encoded_host().size());
                u.hostname_ = std::string(enc.substr(1, enc.size() - 2));
                u.ipv6_ = true;
                break;
            }
            case boost::urls::host_type::ipv4:
                u.hostname_ = std::string(av.encoded_host().data(), av.encoded_host().size());
                break;
            default: {
                std::string_view enc(av.encoded_host().data(), av.encoded_host().size());
                u.hostname_ = unescape(enc, Mode::Host, reason);
                if (!reason.empty()) {
                    return false;
                }
                break;
            }
        }
        if (av.has_port()) {
            u.port_ = std::string(av.port().data(), av.port().size());
        }
        // "https://" or "http://:80" name no host to connect to; only file URLs may leave it out.
        if (u.hostname_.empty() && u.scheme_ != "file") {
            reason = "missing host";
            return false;
        }
        return true;
    }

    Result<Url> parse() {
        std::string_view rest = input;
        if (hasControlByte(rest)) {
            return fail("invalid control character in URL");
        }
        if (rest.empty() && viaRequest) {
            return fail("empty url");
        }
        Url u;
        if (!viaRequest) {
            if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
                u.fragment_ = unescape(rest.substr(hash + 1), Mode::Fragment, reason);
                if (!reason.empty()) {
                    return fail(reason);
                }
                rest = rest.substr(0, hash);
            }
        }
        if (rest == "*") {
            u.path_ = "*";
            return u;
        }

        for (std::size_t i = 0; i < rest.size(); ++i) {
            auto c = static_cast<unsigned char>(rest[i]);
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
                continue;
            }
            if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
                if (i == 0) {
                    break;
                }
                continue;
            }
            if (c == ':') {
                if (i == 0) {
                    return fail("missing protocol scheme");
                }
                u.scheme_ = ToLowerAscii(rest.substr(0, i));
                rest = rest.substr(i + 1);
            }
            break;
        }

        if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
            u.rawQuery_ = std::string(rest.substr(q + 1));
            rest = rest.substr(0, q);
        }

        if (!rest.empty() && rest.front() != '/') {
            if (!u.scheme_.empty()) {
                // The text after the colon is not "//authority" or "/path": "host:8080" names a host and port
                // without a scheme; other forms ("mailto:x") are opaque URLs, which this type does not hold.
                std::string_view first = rest.substr(0, rest.find('/'));
                if (allDigits(first)) {
                    return fail("missing protocol scheme");
                }
                return fail("missing \"//\" after scheme");
            }
            if (viaRequest) {
                return fail("invalid URI for request");
            }
            std::string_view first = rest.substr(0, rest.find('/'));
            if (first.find(':') != std::string_view::npos) {
                return fail("first path segment in URL cannot contain colon");
            }
        } else if (viaRequest && rest.empty() && u.scheme_.empty()) {
            return fail("invalid URI for request");
        }

        if ((!u.scheme_.empty() || (!viaRequest && rest.substr(0, 3) != "///")) && rest.substr(0, 2) == "//") {
            std::string_view authority = rest.substr(2);
            std::size_t slash = authority.find('/');
            if (slash != std::string_view::npos) {
                rest = authority.substr(slash);
                authority = authority.substr(0, slash);
            } else {
                rest = {};
            }
            if (!parseAuthority(authority, u)) {
                return fail(reason);
            }
        }

        u.path_ = unescape(rest, Mode::Path, reason);
        if (!reason.empty()) {
            return fail(reason);
        }
        if (escape(u.path_, Mode::Path) != rest) {
            u.rawPath_ = std::string(rest);
        }
        return u;
    }
};

Result<Url> Url::Parse(std::string_view text) {
    UrlParser p{text, false, {}};
    return p.parse();
}

Result<Url> Url::ParseRequestURI(std::string_view text) {
    UrlParser p{text, true, {}};
    return p.parse();
}

std::string Url::Host() const {
    std::string h = ipv6_ ? "[" + hostname_ + "]" : hostname_;
    if (!port_.empty()) {
        h += ":" + port_;
    }
    return h;
}

std::string Url::EscapedPath() const {
    if (!rawPath_.empty() && validEncodedPath(rawPath_)) {
        std::string reason;
        std::string decoded = unescape(rawPath_, Mode::Path, reason);
        if (reason.empty() && decoded == path_) {
            return rawPath_;
        }
    }
    if (path_ == "*") {
        return "*";
    }
    return escape(path_, Mode::Path);
}

std::string Url::RequestURI() const {
    std::string r = EscapedPath();
    if (r.empty()) {
        r = "/";
    }
    if (!rawQuery_.empty()) {
        r += "?" + rawQuery_;
    }
    return r;
}

void Url::SetHost(std::string_view hostport) {
    ipv6_ = false;
    port_.clear();
    if (!hostport.empty() && hostport.front() == '[') {
        std::size_t close = hostport.find(']');
        if (close == std::string_view::npos) {
            hostname_ = std::string(hostport.substr(1));
        } else {
            hostname_ = std::string(hostport.substr(1, close - 1));
            std::string_view after = hostport.substr(close + 1);
            if (!after.empty() && after.front() == ':') {
                port_ = std::string(after.substr(1));
            }
        }
        ipv6_ = true;
    } else if (std::size_t colon = hostport.find(':'); colon == std::string_view::npos) {
        hostname_ = std::string(hostport);
    } else if (hostport.find(':', colon + 1) != std::string_view::npos) {
        // A bare IPv6 address: more than one colon and no brackets, so no port.
        hostname_ = std::string(hostport);
        ipv6_ = true;
    } else {
        hostname_ = std::string(hostport.substr(0, colon));
        port_ = std::string(hostport.substr(colon + 1));
    }
    hasAuthority_ = !hostname_.empty() || !port_.empty() || hasUser_;
}

void Url::SetUser(std::string user, std::string password, bool hasPassword) {
    user_ = std::move(user);
    password_ = hasPassword ? std::move(password) : std::string();
    hasUser_ = true;
    hasPassword_ = hasPassword;
    hasAuthority_ = true;
}

void Url::ClearUser() {
    user_.clear();
    password_.clear();
    hasUser_ = false;
    hasPassword_ = false;
}

namespace {

// Go's URL.String, with the host written from its parts so that IPv6 addresses get brackets, not escapes.
std::string format(const Url& u, bool showPassword, bool ipv6, bool hasAuthority) {
    std::string buf;
    if (!u.Scheme().empty()) {
        buf += u.Scheme();
        buf += ':';
    }
    const bool hasHost = !u.Hostname().empty() || !u.Port().empty();
    // "scheme:/path" was written without an authority and stays so.
    bool wroteAuthority = false;
    if (hasAuthority || hasHost || u.HasUserInfo()) {
        if (hasHost || !u.Path().empty() || u.HasUserInfo()) {
            buf += "//";
            wroteAuthority = true;
        }
        if (u.HasUserInfo()) {
            buf += escape(u.User(), Mode::UserPassword);
            if (u.HasPassword()) {
                buf += ':';
                buf += showPassword ? escape(u.Password(), Mode::UserPassword) : "xxxxx";
            }
            buf += '@';
        }
        if (ipv6 || looksLikeIPv6(u.Hostname())) {
            buf += '[';
            buf += u.Hostname();
            buf += ']';
        } else {
            buf += escape(u.Hostname(), Mode::Host);
        }
        if (!u.Port().empty()) {
            buf += ':';
            buf += u.Port();
        }
    }
    std::string path = u.EscapedPath();
    if (!path.empty() && path.front() != '/' && hasHost) {
        buf += '/';
    }
    if (!wroteAuthority && path.size() >= 2 && path[0] == '/' && path[1] == '/') {
        // Without an authority a path may not begin with "//" (it would read back as a host): the second
        // slash is written escaped, which reads back as the same path.
        path.replace(1, 1, "%2F");
    }
    if (buf.empty()) {
        // A reference whose first segment holds a colon would read back as a scheme.
        std::string_view first = std::string_view(path).substr(0, path.find('/'));
        if (first.find(':') != std::string_view::npos) {
            buf += "./";
        }
    }
    buf += path;
    if (!u.RawQuery().empty()) {
        buf += '?';
        buf += u.RawQuery();
    }
    if (!u.Fragment().empty()) {
        buf += '#';
        buf += escape(u.Fragment(), Mode::Fragment);
    }
    return buf;
}

}  // namespace

std::string Url::String() const { return format(*this, false, ipv6_, hasAuthority_); }

std::string Url::StringWithPassword() const { return format(*this, true, ipv6_, hasAuthority_); }

std::string QueryEscape(std::string_view s) { return escape(s, Mode::QueryComponent); }

std::string PathEscape(std::string_view s) { return escape(s, Mode::PathSegment); }

Result<std::string> QueryUnescape(std::string_view s) {
    std::string reason;
    std::string out = unescape(s, Mode::QueryComponent, reason);
    if (!reason.empty()) {
        return Error::New(reason);
    }
    return out;
}

Result<std::string> PathUnescape(std::string_view s) {
    std::string reason;
    std::string out = unescape(s, Mode::PathSegment, reason);
    if (!reason.empty()) {
        return Error::New(reason);
    }
    return out;
}

Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view rawQuery) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!rawQuery.empty()) {
        std::size_t amp = rawQuery.find('&');
        std::string_view part = rawQuery.substr(0, amp);
        rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
        if (part.empty()) {
            continue;
        }
        if (part.find(';') != std::string_view::npos) {
            return Error::New("invalid semicolon separator in query");
        }
        std::size_t eq = part.find('=');
        auto key = QueryUnescape(part.substr(0, eq));
        if (!key) {
            return key.error();
        }
        std::string value;
        if (eq != std::string_view::npos) {
            auto v = QueryUnescape(part.substr(eq + 1));
            if (!v) {
                return v.error();
            }
            value = std::move(*v);
        }
        out.emplace_back(std::move(*key), std::move(value));
    }
    return out;
}

}  // namespace kelvane::base
