#pragma once

// A datagram socket bound in a temporary folder, standing in for a log daemon in tests.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "base/testing/files.h"

namespace kelvane::platform::testing {

class DatagramServer {
  public:
    DatagramServer() {
        path_ = dir_.Path().string() + "/sock";
        Bind();
    }
    ~DatagramServer() { Unbind(); }
    DatagramServer(const DatagramServer&) = delete;
    DatagramServer& operator=(const DatagramServer&) = delete;

    bool Bind() {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        return ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    void Unbind() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        ::unlink(path_.c_str());
    }

    /// The next datagram, or nothing within the time-out.
    std::optional<std::string> Recv(int timeoutMs = 5000) {
        int fd = -1;
        return RecvWithFd(&fd, timeoutMs);
    }
    /// The next datagram and a file descriptor passed with it (-1 if none).
    std::optional<std::string> RecvWithFd(int* passedFd, int timeoutMs = 5000) {
        *passedFd = -1;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) {
            return std::nullopt;
        }
        std::string buf(1 << 20, '\0');
        iovec iov{buf.data(), buf.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t n = ::recvmsg(fd_, &msg, 0);
        if (n < 0) {
            return std::nullopt;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                std::memcpy(passedFd, CMSG_DATA(c), sizeof(int));
            }
        }
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }

    [[nodiscard]] const std::string& Path() const { return path_; }

  private:
    kelvane::testing::TempDir dir_{"kelvane-dgram"};
    std::string path_;
    int fd_ = -1;
};

}  // namespace kelvane::platform::testing
