#include "net/hostport.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/ascii.h"

namespace kelvane::net {

namespace {

base::Error addrError(std::string_view addr, const char* why) {
    return base::Error::New("address " + std::string(addr) + ": " + why);
}

}  // namespace

base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
    const auto colon = hostport.rfind(':');
    if (colon == std::string_view::npos) {
        return addrError(hostport, "missing port in address");
    }
    std::string_view host;
    if (!hostport.empty() && hostport.front() == '[') {
        const auto end = hostport.find(']');
        if (end == std::string_view::npos) {
            return addrError(hostport, "missing ']' in address");
        }
        if (end + 1 == hostport.size()) {
            return addrError(hostport, "missing port in address");
        }
        if (end + 1 != colon) {
            return addrError(hostport,
                             hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address");
        }
        host = hostport.substr(1, end - 1);
        if (host.find('[') != std::string_view::npos) {
            return addrError(hostport, "unexpected '[' in address");
        }
    } else {
        host = hostport.substr(0, colon);
        if (host.find(':') != std::string_view::npos) {
            return addrError(hostport, "too many colons in address");
        }
        if (host.find_first_of("[]") != std::string_view::npos) {
            return addrError(hostport, "unexpected '[' in address");
        }
    }
    const std::string_view port = hostport.substr(colon + 1);
    if (port.find(']') != std::string_view::npos) {
        return addrError(hostport, "unexpected ']' in address");
    }
    return std::make_pair(std::string(host), std::string(port));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
    std::string out;
    if (host.find(':') != std::string_view::npos) {
        out = "[" + std::string(host) + "]";
    } else {
        out = std::string(host);
    }
    out += ":";
    out += port;
    return out;
}

bool IsLoopbackHost(std::string_view host) {
    if (base::EqualFold(host, "localhost")) {
        return true;
    }
    if (host.empty() || host.size() >= INET6_ADDRSTRLEN) {
        return false;
    }
    const std::string text(host);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) {
        return false;
    }
    if (std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0) {
        return true;
    }
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(v6.s6_addr, kMapped, sizeof kMapped) == 0 && v6.s6_addr[12] == 127;
}

}  // namespace kelvane::net
