#include "platform/datagram_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/sys_error.h"

namespace kelvane::platform {

DatagramSocket::~DatagramSocket() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

base::Error DatagramSocket::Connect() {
    std::lock_guard lock(mu_);
    return connectLocked();
}

base::Error DatagramSocket::connectLocked() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.empty() || path_.size() >= sizeof(addr.sun_path)) {
        return SysError("dial unixgram", path_, ENAMETOOLONG);
    }
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return SysError("socket", "", errno);
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        int e = errno;
        ::close(fd);
        return SysError("dial unixgram", path_, e);
    }
    fd_ = fd;
    return {};
}

template <typename SendFn>
base::Error DatagramSocket::sendLocked(SendFn&& send) {
    for (int attempt = 0;; ++attempt) {
        if (fd_ < 0) {
            if (auto err = connectLocked()) {
                return err;
            }
        }
        ssize_t n = send(fd_);
        if (n >= 0) {
            return {};
        }
        int e = errno;
        if (e == EINTR) {
            continue;
        }
        bool peerGone = e == ECONNREFUSED || e == ENOTCONN || e == ENOENT || e == EPIPE || e == EDESTADDRREQ;
        if (!peerGone || attempt > 0) {
            return SysError("write unixgram", path_, e);
        }
        ::close(fd_);
        fd_ = -1;
    }
}

base::Error DatagramSocket::Send(std::string_view data) {
    std::lock_guard lock(mu_);
    return sendLocked([&](int fd) { return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL); });
}

base::Error DatagramSocket::SendFd(int fdToSend) {
    std::lock_guard lock(mu_);
    return sendLocked([&](int fd) {
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fdToSend, sizeof(int));
        return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    });
}

}  // namespace kelvane::platform
