#include "internal/uplinkservicething/features/uplinkfeature/model/uplink_connection.h"

#include <array>

#include "base/sprintf.h"
#include "internal/transport/utils/utils.h"

namespace kelvane::model {

namespace {

constexpr std::array<std::string_view, 5> kCertificateTypeNames = {"UNKNOWN", "SHA1", "SUBJECT_KEY_IDENTIFIER",
                                                                   "UNIQUE_NAME", "KEY_NAME"};

// Where the authority of "scheme://authority/path" ends, or npos when the text has no "://".
std::size_t authorityEnd(std::string_view address) {
    std::size_t start = address.find("://");
    if (start == std::string_view::npos) {
        return std::string_view::npos;
    }
    start += 3;
    std::size_t end = address.find_first_of("/?#", start);
    return end == std::string_view::npos ? address.size() : end;
}

// True for "scheme://" texts whose authority names no host ("https://", "https://:443", "http://user@/x"),
// which the URL parser refuses but which deserve the clearer host message.
bool hasEmptyHost(std::string_view address) {
    std::size_t start = address.find("://");
    std::size_t end = authorityEnd(address);
    if (start == std::string_view::npos || start == 0) {
        return false;
    }
    std::string_view authority = address.substr(start + 3, end - start - 3);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    if (std::size_t colon = authority.rfind(':');
        colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
        authority = authority.substr(0, colon);
    }
    return authority.empty();
}

}  // namespace

std::string String(CertificateType t) {
    auto i = static_cast<std::size_t>(t);
    return std::string(i < kCertificateTypeNames.size() ? kCertificateTypeNames[i] : kCertificateTypeNames[0]);
}

int AccessLevel::Rank() const {
    const auto& levels = AccessLevels();
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (levels[i].role_ == role_) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

const std::vector<AccessLevel>& AccessLevels() {
    static const std::vector<AccessLevel> levels = {AccessLevel(""), AccessLevel("administrator")};
    return levels;
}

Paths::Paths(const std::vector<std::string>& patterns) {
    patterns_.reserve(patterns.size());
    for (const auto& p : patterns) {
        patterns_.emplace_back(p);
    }
}

bool Paths::Matches(std::string_view text) const {
    for (const auto& p : patterns_) {
        if (p.Match(text)) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> Paths::Patterns() const {
    std::vector<std::string> out;
    out.reserve(patterns_.size());
    for (const auto& p : patterns_) {
        out.push_back(p.Pattern());
    }
    return out;
}

std::optional<Target> Targets::Matches(std::string_view requestPath) const {
    auto [name, rest] = utils::SplitTargetPath(requestPath);
    auto it = find(name);
    if (it == end() || !it->second.Paths) {
        return std::nullopt;
    }
    if (it->second.Paths->Matches(rest)) {
        return it->second;
    }
    return std::nullopt;
}

std::string Targets::String() const {
    auto text = base::json::Marshal(*this);
    return text ? *text : text.error().Text();
}

bool Channel::DisconnectRequired(const Channel& other, int currentConnections, base::Time now) const {
    if (Targets != other.Targets || Role != other.Role) {
        return true;
    }
    if (Claims != other.Claims) {
        return true;
    }
    if (other.Limit > 0 && currentConnections > other.Limit) {
        return true;
    }
    return !other.ValidUntil.IsZero() && other.ValidUntil.Before(now);
}

base::Result<base::Url> UplinkConnection::VideoBrokerUrl() {
    auto parsed = base::Url::Parse(RemoteAddress);
    if (!parsed) {
        if (hasEmptyHost(RemoteAddress)) {
            return base::Errorf("host of url `%s` must not be empty", RemoteAddress);
        }
        return parsed.error();
    }
    const base::Url& url = *parsed;
    if (url.Hostname().empty()) {
        return base::Errorf("host of url `%s` must not be empty", url.String());
    }
    if (url.Scheme() != "http" && url.Scheme() != "https") {
        return base::Errorf("expected https or http url scheme, but got %s", url.Scheme());
    }
    if (!url.Port().empty()) {
        return parsed;
    }
    // The default port goes on the host. The parsed (lower-cased) scheme decides it, so "HTTPS://" gets 443 too.
    const std::string port = url.Scheme() == "https" ? ":443" : ":80";
    std::string address = RemoteAddress;
    std::size_t end = authorityEnd(address);
    if (end == std::string::npos) {
        return base::Errorf("host of url `%s` must not be empty", RemoteAddress);
    }
    std::string rest = address.substr(end);
    if (rest == "/") {
        rest.clear();
    }
    address = address.substr(0, end) + port + rest;
    auto rewritten = base::Url::Parse(address);
    if (!rewritten) {
        return rewritten.error();
    }
    RemoteAddress = std::move(address);
    return rewritten;
}

UplinkConnection DefaultUplinkConnection() { return UplinkConnection{}; }

// ---------------------------------------------------------------------------------------------------------------
// JSON forms

void WriteJson(base::json::Writer& w, CertificateType t) { w.String(String(t)); }

base::Error ReadJson(const base::json::Node& n, CertificateType& t, base::json::ReadContext& /*ctx*/) {
    if (n.IsNull()) {
        t = CertificateType::Unknown;
        return {};
    }
    if (!n.IsString()) {
        base::json::ReadContext inner;
        return base::json::TypeError(n, "string", inner);
    }
    const std::string name = n.String();
    t = CertificateType::Unknown;
    for (std::size_t i = 0; i < kCertificateTypeNames.size(); ++i) {
        if (kCertificateTypeNames[i] == name) {
            t = static_cast<CertificateType>(i);
        }
    }
    return {};
}

void WriteJson(base::json::Writer& w, const AccessLevel& l) { w.String(l.String()); }

base::Error ReadJson(const base::json::Node& n, AccessLevel& l, base::json::ReadContext& ctx) {
    std::string role = l.String();
    if (base::Error err = base::json::ReadJson(n, role, ctx)) {
        return base::json::TypeError(n, "model.AccessLevel", ctx);
    }
    l = AccessLevel(std::move(role));
    return {};
}

void WriteJson(base::json::Writer& w, const Paths& p) {
    w.BeginArray();
    for (const auto& pattern : p.Patterns()) {
        w.String(pattern);
    }
    w.EndArray();
}

base::Error ReadJson(const base::json::Node& n, Paths& p, base::json::ReadContext& ctx) {
    std::vector<std::string> patterns;
    if (base::Error err = base::json::ReadJson(n, patterns, ctx)) {
        return err;
    }
    p = Paths(patterns);
    return {};
}

void WriteJson(base::json::Writer& w, const Targets& t) {
    WriteJson(w, static_cast<const std::map<std::string, Target>&>(t));
}

base::Error ReadJson(const base::json::Node& n, Targets& t, base::json::ReadContext& ctx) {
    std::map<std::string, Target> m;
    if (base::Error err = base::json::ReadJson(n, m, ctx)) {
        return err;
    }
    t = Targets(m.begin(), m.end());
    return {};
}

}  // namespace kelvane::model
