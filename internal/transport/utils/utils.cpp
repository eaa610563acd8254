#include "internal/transport/utils/utils.h"

namespace kelvane::utils {

const base::Error& ErrBufferTooSmall = base::Error::Lasting("buffer too small");

net::IoResult ReadLine(net::Reader& conn, char* buf, std::size_t len) {
    std::size_t n = 0;
    while (n < len) {
        net::IoResult r = conn.Read(buf + n, 1);
        if (r.err) {
            return {n, r.err};
        }
        if (r.n == 0) {
            continue;  // a reader may return no bytes and no error; ask again
        }
        ++n;
        if (n >= 2 && buf[n - 2] == '\r' && buf[n - 1] == '\n') {
            return {n, base::Error()};
        }
    }
    return {len, ErrBufferTooSmall};
}

namespace {

// The host name as it appears in a host:port text (brackets around IPv6 addresses).
std::string bracketed(const std::string& hostname) {
    if (hostname.find(':') != std::string::npos) {
        return "[" + hostname + "]";
    }
    return hostname;
}

}  // namespace

std::string HostNameWithPort(const base::Url& url) {
    if (!url.Port().empty()) {
        return url.Host();
    }
    return url.Host() + (url.Scheme() == "https" ? ":443" : ":80");
}

std::string HostName(const base::Url& url) {
    const std::string& port = url.Port();
    std::string name = bracketed(url.Hostname());
    if (port.empty() || (port == "80" && url.Scheme() == "http") || (port == "443" && url.Scheme() == "https")) {
        return name;
    }
    return name + ":" + port;
}

std::pair<std::string, std::string> SplitTargetPath(std::string_view path) {
    // The pieces of splitting at "/" into at most three: the third keeps any further slashes.
    std::size_t first = path.find('/');
    if (first == std::string_view::npos) {
        return {};
    }
    std::size_t second = path.find('/', first + 1);
    if (second == std::string_view::npos) {
        return {};
    }
    return {std::string(path.substr(first + 1, second - first - 1)), "/" + std::string(path.substr(second + 1))};
}

}  // namespace kelvane::utils
