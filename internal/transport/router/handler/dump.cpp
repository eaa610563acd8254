#include "internal/transport/router/handler/dump.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "base/ascii.h"

namespace kelvane::handler {

namespace {

enum class Mask { None, KeepScheme, All };

Mask maskOf(std::string_view name) {
    static constexpr std::array<std::string_view, 3> kWithScheme = {"authorization", "x-authorization",
                                                                    "proxy-authorization"};
    static constexpr std::array<std::string_view, 2> kWhole = {"cookie", "set-cookie"};
    std::string n = base::ToLowerAscii(name);
    if (std::find(kWithScheme.begin(), kWithScheme.end(), n) != kWithScheme.end()) {
        return Mask::KeepScheme;
    }
    if (std::find(kWhole.begin(), kWhole.end(), n) != kWhole.end()) {
        return Mask::All;
    }
    return Mask::None;
}

std::string redactLine(std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return std::string(line);
    }
    Mask mask = maskOf(line.substr(0, colon));
    std::string_view rest = line.substr(colon + 1);
    if (mask == Mask::None || rest.empty()) {
        return std::string(line);
    }
    if (mask == Mask::All) {
        return std::string(line.substr(0, colon + 1)) + " ***";
    }
    // At most three blank-separated pieces: name, scheme word, credentials.
    auto first = line.find(' ');
    if (first == std::string_view::npos) {
        // "Authorization:token" has no blank to split at; the token must not show.
        return std::string(line.substr(0, colon + 1)) + " ***";
    }
    auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos) {
        return std::string(line.substr(0, first)) + " ***";
    }
    return std::string(line.substr(0, second)) + " ***";
}

std::string trim(std::string_view s) {
    auto isSpace = [](char c) { return c == '\r' || c == '\n' || c == ' '; };
    while (!s.empty() && isSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isSpace(s.back())) {
        s.remove_suffix(1);
    }
    return std::string(s);
}

// Header values are written on one line, as the HTTP/1.1 writer does.
std::string oneLine(std::string_view v) {
    std::string out(v);
    std::replace(out.begin(), out.end(), '\r', ' ');
    std::replace(out.begin(), out.end(), '\n', ' ');
    return trim(out);
}

}  // namespace

std::string redactAuthToken(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        auto end = text.find("\r\n", pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        out += redactLine(line);
        if (end == std::string_view::npos) {
            break;
        }
        out += "\r\n";
        pos = end + 2;
    }
    return out;
}

std::string redactHeaderValue(std::string_view name, std::string_view value) {
    std::string line = std::string(name) + ": " + std::string(value);
    std::string masked = redactLine(line);
    return masked.substr(std::min(masked.size(), name.size() + 2));
}

std::string DumpRequestHead(const http::Request& req) {
    std::string uri = req.requestURI.empty() ? req.url.RequestURI() : req.requestURI;
    std::string out = (req.method.empty() ? std::string("GET") : req.method) + " " + uri + " HTTP/" +
                      std::to_string(req.protoMajor) + "." + std::to_string(req.protoMinor) + "\r\n";
    bool absolute = req.requestURI.rfind("http://", 0) == 0 || req.requestURI.rfind("https://", 0) == 0;
    if (!absolute) {
        std::string host = req.host.empty() ? req.url.Host() : req.host;
        if (!host.empty()) {
            out += "Host: " + host + "\r\n";
        }
    }
    if (req.close) {
        out += "Connection: close\r\n";
    }
    for (const auto& [name, values] : req.header) {
        if (name == "Host" || name == "Transfer-Encoding" || name == "Trailer") {
            continue;
        }
        for (const auto& v : values) {
            out += name + ": " + oneLine(v) + "\r\n";
        }
    }
    return redactAuthToken(trim(out));
}

}  // namespace kelvane::handler
