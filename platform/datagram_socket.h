#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvane::platform {

/// A connected AF_UNIX datagram socket to a local log daemon (syslog, journal). A send that finds the peer
/// gone (daemon restarted) reconnects once and retries. Thread safe.
class DatagramSocket {
  public:
    explicit DatagramSocket(std::string path) : path_(std::move(path)) {}
    ~DatagramSocket();
    DatagramSocket(const DatagramSocket&) = delete;
    DatagramSocket& operator=(const DatagramSocket&) = delete;

    /// Connects to the socket at the path; fails if nothing listens there.
    base::Error Connect();
    /// Sends one datagram.
    base::Error Send(std::string_view data);
    /// Sends an empty datagram carrying the file descriptor fd (SCM_RIGHTS).
    base::Error SendFd(int fd);

    [[nodiscard]] const std::string& Path() const { return path_; }

  private:
    base::Error connectLocked();
    template <typename SendFn>
    base::Error sendLocked(SendFn&& send);

    std::string path_;
    std::mutex mu_;
    int fd_ = -1;
};

}  // namespace kelvane::platform
