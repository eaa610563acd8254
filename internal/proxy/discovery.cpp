#include "internal/proxy/discovery.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/ascii.h"
#include "base/sprintf.h"

namespace kelvane::proxy {
namespace {

std::string getenvAny(const char* lower, const char* upper) {
    if (const char* v = std::getenv(lower); v != nullptr && *v != '\0') {
        return v;
    }
    if (const char* v = std::getenv(upper); v != nullptr) {
        return v;
    }
    return {};
}

// An IPv4 or IPv6 address in 16 bytes (IPv4 as mapped), or nothing.
struct IP {
    std::array<unsigned char, 16> bytes{};
    bool v4 = false;
};

std::optional<IP> parseIP(const std::string& text) {
    IP ip;
    unsigned char v4[4];
    if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
        ip.v4 = true;
        ip.bytes[10] = 0xff;
        ip.bytes[11] = 0xff;
        std::memcpy(ip.bytes.data() + 12, v4, 4);
        return ip;
    }
    if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) {
        return ip;
    }
    return std::nullopt;
}

bool sameIP(const IP& a, const IP& b) { return a.bytes == b.bytes; }

struct CIDR {
    IP base;
    int bits = 0;  // prefix length over the 16-byte form
    [[nodiscard]] bool Contains(const IP& ip) const {
        for (int i = 0; i < bits; ++i) {
            int byte = i / 8;
            int mask = 0x80 >> (i % 8);
            if ((ip.bytes[byte] & mask) != (base.bytes[byte] & mask)) {
                return false;
            }
        }
        return true;
    }
};

std::optional<CIDR> parseCIDR(const std::string& text) {
    auto slash = text.find('/');
    if (slash == std::string::npos) {
        return std::nullopt;
    }
    auto ip = parseIP(text.substr(0, slash));
    if (!ip) {
        return std::nullopt;
    }
    std::string bitsText = text.substr(slash + 1);
    if (bitsText.empty() || bitsText.size() > 3 ||
        !std::all_of(bitsText.begin(), bitsText.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return std::nullopt;
    }
    int bits = std::stoi(bitsText);
    int maxBits = ip->v4 ? 32 : 128;
    if (bits > maxBits) {
        return std::nullopt;
    }
    return CIDR{*ip, ip->v4 ? bits + 96 : bits};
}

// Splits "host:port", "[v6]:port", "[v6]" or "host" into host (no brackets) and port.
std::pair<std::string, std::string> splitHostPort(const std::string& entry) {
    if (!entry.empty() && entry.front() == '[') {
        auto close = entry.find(']');
        if (close == std::string::npos) {
            return {entry, ""};
        }
        std::string host = entry.substr(1, close - 1);
        std::string rest = entry.substr(close + 1);
        return {host, rest.size() > 1 && rest.front() == ':' ? rest.substr(1) : ""};
    }
    auto colon = entry.rfind(':');
    if (colon != std::string::npos && entry.find(':') == colon) {
        return {entry.substr(0, colon), entry.substr(colon + 1)};
    }
    return {entry, ""};  // a bare IPv6 address or no port
}

struct NoProxy {
    bool all = false;
    std::vector<CIDR> cidrs;
    struct Addr {
        IP ip;
        std::string port;
    };
    std::vector<Addr> ips;
    struct Domain {
        std::string suffix;  // always with a leading "."
        bool matchHost;      // also the name itself (no leading dot given)
        std::string port;
    };
    std::vector<Domain> domains;

    explicit NoProxy(std::string_view list) {
        std::string cur;
        auto flush = [&] {
            std::string entry = base::ToLowerAscii(cur);
            cur.clear();
            if (entry.empty()) {
                return;
            }
            if (entry == "*") {
                all = true;
                return;
            }
            if (auto cidr = parseCIDR(entry)) {
                cidrs.push_back(*cidr);
                return;
            }
            auto [host, port] = splitHostPort(entry);
            if (auto ip = parseIP(host)) {
                ips.push_back({*ip, port});
                return;
            }
            if (auto whole = parseIP(entry)) {  // a bare IPv6 address that split at its last colon
                ips.push_back({*whole, ""});
                return;
            }
            if (host.rfind("*.", 0) == 0) {
                host.erase(0, 1);
            }
            if (!host.empty() && host.back() == '.') {
                host.pop_back();
            }
            if (host.empty() || host == ".") {
                return;
            }
            bool matchHost = host.front() != '.';
            domains.push_back({matchHost ? "." + host : host, matchHost, port});
        };
        for (char c : list) {
            if (c == ',' || c == ' ' || c == '\t') {
                flush();
            } else {
                cur += c;
            }
        }
        flush();
    }

    // True when the target host and port go direct.
    [[nodiscard]] bool Matches(std::string host, const std::string& port) const {
        if (all) {
            return true;
        }
        host = base::ToLowerAscii(host);
        if (!host.empty() && host.back() == '.') {
            host.pop_back();
        }
        if (auto ip = parseIP(host)) {
            for (const auto& c : cidrs) {
                if (c.Contains(*ip)) {
                    return true;
                }
            }
            for (const auto& a : ips) {
                if (sameIP(a.ip, *ip) && (a.port.empty() || a.port == port)) {
                    return true;
                }
            }
            return false;
        }
        for (const auto& d : domains) {
            if (!d.port.empty() && d.port != port) {
                continue;
            }
            bool suffix = host.size() > d.suffix.size() &&
                          host.compare(host.size() - d.suffix.size(), d.suffix.size(), d.suffix) == 0;
            if (suffix || (d.matchHost && host == d.suffix.substr(1))) {
                return true;
            }
        }
        return false;
    }
};

class environmentDiscovery : public Discovery {
  public:
    explicit environmentDiscovery(Environment env) : env_(std::move(env)), noProxy_(env_.noProxy) {}

    base::Result<std::optional<base::Url>> HTTPProxy(std::string_view targetURL) const override {
        return proxyFor(env_.httpProxy, targetURL, "80");
    }
    base::Result<std::optional<base::Url>> HTTPSProxy(std::string_view targetURL) const override {
        return proxyFor(env_.httpsProxy, targetURL, "443");
    }

  private:
    base::Result<std::optional<base::Url>> proxyFor(const std::string& setting, std::string_view targetURL,
                                                    const std::string& defaultPort) const {
        if (setting.empty()) {
            return std::optional<base::Url>();
        }
        auto target = base::Url::Parse(targetURL);
        if (!target.ok()) {
            return base::Errorf("invalid target URL: %w", target.error());
        }
        std::string port = target->Port().empty() ? defaultPort : target->Port();
        if (target->Hostname().empty() || noProxy_.Matches(target->Hostname(), port)) {
            return std::optional<base::Url>();
        }
        std::string text = setting.find("://") == std::string::npos ? "http://" + setting : setting;
        auto proxyURL = base::Url::Parse(text);
        if (!proxyURL.ok()) {
            // The setting may carry credentials: it stays out of the error text.
            return base::Error::New("invalid proxy address in the proxy setting");
        }
        return std::optional<base::Url>(*proxyURL);
    }

    Environment env_;
    NoProxy noProxy_;
};

}  // namespace

Environment Environment::FromProcess() {
    return Environment{getenvAny("https_proxy", "HTTPS_PROXY"), getenvAny("http_proxy", "HTTP_PROXY"),
                       getenvAny("no_proxy", "NO_PROXY")};
}

DiscoveryPtr NewEnvironmentDiscovery(Environment env) { return std::make_shared<environmentDiscovery>(std::move(env)); }

}  // namespace kelvane::proxy
