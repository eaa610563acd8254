#include "internal/transport/router/steps.h"

#include <utility>
#include <vector>

#include "base/ascii.h"
#include "internal/transport/router/log.h"
#include "internal/transport/utils/utils.h"
#include "net/http/grammar.h"

namespace kelvane::router {

namespace {

std::string pseudo(const http::Request& req, const std::string& name) {
    const auto& raw = req.header.raw();
    auto it = raw.find(name);
    if (it == raw.end() || it->second.empty()) {
        return {};
    }
    return it->second.front();
}

}  // namespace

void moveXAuthToAuthHeader(http::Request& req) {
    std::string value = req.header.Get("X-Authorization");
    if (value.empty()) {
        return;
    }
    routerLog()->Debug("Replace auth header");
    req.header.Del("Authorization");
    req.header.Del("X-Authorization");
    req.header.Set("Authorization", std::move(value));
}

void removeXHeaders(http::Request& req) {
    std::vector<std::string> names;
    for (const auto& [name, values] : req.header) {
        if (name.rfind("X-", 0) == 0 && name != "X-Authorization-Mode") {
            names.push_back(name);
        }
    }
    for (const auto& name : names) {
        routerLog()->Debugf("Remove X- header %s", name);
        req.header.raw().erase(name);
    }
}

void removeUpgrade(http::Request& req) {
    auto& raw = req.header.raw();
    raw.erase("Upgrade");
    auto conn = raw.find("Connection");
    if (conn == raw.end()) {
        return;
    }
    auto& values = conn->second;
    for (auto v = values.begin(); v != values.end();) {
        if (!base::ContainsFold(*v, "upgrade")) {
            ++v;
            continue;
        }
        std::string kept;
        std::string_view rest = *v;
        while (!rest.empty()) {
            std::size_t comma = rest.find(',');
            std::string_view token = http::TrimOWS(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if (token.empty() || base::EqualFold(token, "upgrade")) {
                continue;
            }
            if (!kept.empty()) {
                kept += ", ";
            }
            kept += token;
        }
        if (kept.empty()) {
            v = values.erase(v);
        } else {
            *v = std::move(kept);
            ++v;
        }
    }
    if (values.empty()) {
        raw.erase(conn);
    }
}

void replaceHost(http::Request& req, const std::string& name, const std::string& host) {
    std::string value = req.header.Get(name);
    if (value.empty()) {
        return;
    }
    auto u = base::Url::Parse(value);
    if (!u.ok()) {
        return;
    }
    u->SetHost(host);
    // The header is passed on as the client wrote it, so a password in it is not masked here.
    req.header.Set(name, u->StringWithPassword());
}

base::Error handleXSRF(http::Request& req, const base::Url* target) {
    if (target == nullptr) {
        return base::Error::New("target must not be nil");
    }
    auto [name, rest] = utils::SplitTargetPath(req.url.Path());
    (void)name;
    req.url.SetPath(rest);
    req.requestURI = rest;

    // Both are checked before either is changed. An absent header would parse to an empty URL (no host, no
    // error), so it is not parsed at all: most requests carry neither.
    bool originHost = false;
    bool refererHost = false;
    for (auto [name, hasHost] : {std::pair{"Origin", &originHost}, std::pair{"Referer", &refererHost}}) {
        std::string value = req.header.Get(name);
        if (value.empty()) {
            continue;
        }
        auto u = base::Url::Parse(value);
        if (!u.ok()) {
            return u.error();
        }
        *hasHost = !u->Host().empty();
    }
    std::string host = target->Host();
    if (originHost) {
        replaceHost(req, "Origin", host);
    }
    if (refererHost) {
        replaceHost(req, "Referer", host);
    }
    req.header.Set("Host", host);
    req.host = host;
    return {};
}

std::string h2Method(const http::Request& req) {
    const auto& raw = req.header.raw();
    if (raw.find(":method") != raw.end()) {
        return pseudo(req, ":method");
    }
    return req.method;
}

std::string h2Protocol(const http::Request& req) {
    std::string p = pseudo(req, ":protocol");
    return p.empty() ? req.header.Get("Upgrade") : p;
}

std::string h2Authority(const http::Request& req) {
    std::string a = pseudo(req, ":authority");
    return a.empty() ? req.host : a;
}

std::string h2Path(const http::Request& req) {
    std::string p = pseudo(req, ":path");
    return p.empty() ? req.requestURI : p;
}

std::optional<base::Url> ConnectTCPTarget(const http::Request& req) {
    std::string protocol = h2Protocol(req);
    std::string authority = h2Authority(req);
    std::string path = h2Path(req);
    if (protocol != "connect-tcp" || path != "/" || authority.empty()) {
        return std::nullopt;
    }
    // An authority written as a URL ("tcp://cam:554") stands for its host; its port is kept.
    if (auto asUrl = base::Url::Parse(authority); asUrl.ok() && !asUrl->Hostname().empty()) {
        authority = asUrl->Host();
    }
    auto u = base::Url::Parse("tcp://" + authority);
    if (!u.ok()) {
        routerLog()->Warnf("Failed to parse url with target %s. Err: %s", authority, u.error());
        return std::nullopt;
    }
    if (u->Port().empty() || u->Port() == "0") {
        routerLog()->Warnf("Port of URL %s must not be zero.", u->String());
        return std::nullopt;
    }
    return *u;
}

}  // namespace kelvane::router
