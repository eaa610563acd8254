#include "internal/transport/router/handler/patcher.h"

#include "base/ascii.h"
#include "internal/transport/router/handler/upgrade.h"
#include "internal/transport/utils/utils.h"

namespace kelvane::handler {

const base::Error& ErrNoConnection = base::Error::Lasting("connection does not exist");

namespace {

bool nameIs(std::string_view line, std::string_view name) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon != name.size()) {
        return false;
    }
    return base::EqualFold(line.substr(0, colon), name);
}

}  // namespace

net::IoResult readLine(net::Conn* conn, char* buf, std::size_t len, std::chrono::nanoseconds timeout) {
    if (conn == nullptr) {
        return {0, ErrNoConnection};
    }
    if (auto err = conn->SetReadDeadline(net::DeadlineIn(timeout)); err) {
        return {0, err};
    }
    return utils::ReadLine(*conn, buf, len);
}

base::Error write(net::Conn* conn, std::string_view bytes, std::chrono::nanoseconds timeout) {
    if (conn == nullptr) {
        return ErrNoConnection;
    }
    if (auto err = conn->SetWriteDeadline(net::DeadlineIn(timeout)); err) {
        return err;
    }
    return net::WriteAll(*conn, bytes.data(), bytes.size()).err;
}

bool isHeaderAllowed(std::string_view requestTarget, std::string_view line) {
    bool upgradeAllowed = requestTarget.find("_tunnel") == std::string_view::npos ||
                          requestTarget.find("websocket") != std::string_view::npos;
    if (nameIs(line, "Connection") || nameIs(line, "Upgrade")) {
        return upgradeAllowed;
    }
    return !nameIs(line, "Cookie");
}

base::Result<std::string> patcher::patchRequest(char* buf, std::size_t len) const {
    auto r = readLine(client, buf, len, timeout);
    if (r.err) {
        return r.err;
    }
    std::string_view line(buf, r.n);
    if (auto err = write(backend, line, timeout); err) {
        return err;
    }
    std::string_view words = line.substr(0, line.size() - 2);
    auto first = words.find(' ');
    if (first == std::string_view::npos) {
        return std::string();
    }
    auto rest = words.substr(first + 1);
    return std::string(rest.substr(0, rest.find(' ')));
}

base::Error patcher::copyHeaders(std::string_view name, std::string_view value) const {
    auto buf = scratchBuffers().Get();
    struct Giver {
        copier::BufferPool::Buffer& b;
        ~Giver() { scratchBuffers().Put(std::move(b)); }
    } giveBack{buf};

    // The header line is ours to write; a line break in it would let the value inject further lines.
    if (name.find_first_of("\r\n") != std::string_view::npos || value.find_first_of("\r\n") != std::string_view::npos) {
        return base::Error::New("invalid header line for the target");
    }
    auto target = patchRequest(buf->data(), buf->size());
    if (!target.ok()) {
        return target.error();
    }
    while (true) {
        auto r = readLine(client, buf->data(), buf->size(), timeout);
        if (r.err) {
            return r.err;
        }
        std::string_view line(buf->data(), r.n);
        if (!isHeaderAllowed(*target, line)) {
            continue;
        }
        if (line == "\r\n") {
            std::string last;
            last.reserve(name.size() + value.size() + 6);
            last.append(name).append(": ").append(value).append("\r\n\r\n");
            return write(backend, last, timeout);
        }
        if (auto err = write(backend, line, timeout); err) {
            return err;
        }
    }
}

}  // namespace kelvane::handler
