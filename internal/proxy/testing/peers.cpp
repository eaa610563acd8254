#include "internal/proxy/testing/peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/check.h"
#include "base/clock.h"
#include "net/tls_conn.h"

namespace kelvane::proxytest {

Tinyproxy::Tinyproxy() {
    if (dir_.Path().empty()) {
        return;
    }
    const std::string dir = dir_.Path().string();
    port_ = FreePort();
    std::string conf = dir + "/tinyproxy.conf";
    {
        std::ofstream f(conf);
        // No ConnectPort line: CONNECT is allowed to every port, the loopback test targets included.
        f << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 50\n"
          << "LogLevel Critical\nLogFile \"" << dir << "/tinyproxy.log\"\n";
    }
    const char* binary = ::access("/usr/bin/tinyproxy", X_OK) == 0 ? "/usr/bin/tinyproxy" : "/usr/sbin/tinyproxy";
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only what exec needs: the test's sockets must not stay open in the proxy.
        for (int fd = 3; fd < 4096; ++fd) {
            ::close(fd);
        }
        ::execl(binary, "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    pid_ = pid;
    // Ready once it accepts connections.
    for (int i = 0; i < 1000; ++i) {
        auto c = net::DialTCP("127.0.0.1:" + std::to_string(port_), std::chrono::seconds(1));
        if (c.ok()) {
            (*c)->Close();
            return;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        base::Sleep(std::chrono::milliseconds(10));
    }
}

Tinyproxy::~Tinyproxy() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

Server::Server(Handler handle) : handle_(std::move(handle)) {
    auto l = net::ListenTCP("127.0.0.1:0");
    KELVANE_CHECK(l.ok(), "listen: " + l.error().Text());
    listener_ = *l;
    base::Go(wg_, [this] {
        for (;;) {
            auto c = listener_->Accept();
            if (!c.ok()) {
                return;
            }
            {
                std::lock_guard lock(mu_);
                if (stopped_) {
                    (*c)->Close();
                    return;
                }
                conns_.push_back(*c);
                remotes_.push_back((*c)->RemoteAddr().address);
            }
            ++accepted_;
            net::ConnPtr conn = *c;
            base::Go(wg_, [this, conn] { handle_(conn); });
        }
    });
}

Server::~Server() { Stop(); }

void Server::Stop() {
    std::vector<net::ConnPtr> conns;
    {
        std::lock_guard lock(mu_);
        if (stopped_) {
            return;
        }
        stopped_ = true;
        conns.swap(conns_);
    }
    listener_->Close();
    for (auto& c : conns) {
        c->Close();
    }
    wg_.Wait();
}

std::vector<std::string> Server::RemoteAddrs() const {
    std::lock_guard lock(mu_);
    return remotes_;
}

void Echo(net::Conn& c) {
    char buf[16384];
    for (;;) {
        auto r = c.Read(buf, sizeof buf);
        if (r.n > 0 && net::WriteAll(c, buf, r.n).err) {
            return;
        }
        if (r.err) {
            return;
        }
    }
}

void TlsEcho(const net::ConnPtr& c, const net::TlsConfig& config) {
    auto tls = net::TlsConn::Server(c, config);
    if (!tls.ok()) {
        return;
    }
    if (!(*tls)->Handshake()) {
        Echo(**tls);
    }
    (*tls)->Close();
}

std::string ReadRequestHead(net::Conn& c) {
    std::string head;
    char ch = 0;
    while (head.size() < 65536) {
        auto r = c.Read(&ch, 1);
        if (r.err) {
            return {};
        }
        head += ch;
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) {
            return head;
        }
    }
    return {};
}

}  // namespace kelvane::proxytest
