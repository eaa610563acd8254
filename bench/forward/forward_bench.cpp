// The connector's request path for benchmarks: the HTTP/2 server, the router and the handlers, serving every
// connection accepted on a loopback port; plus the clients and the echo target of the connect-tcp figure.
//   forward_bench serve PORT TARGET_ADDR CAM_ADDR   prints "ready", then answers "cpu" with "cpu SECONDS" and
//                                                    "allocs" with "allocs N" (operator new calls so far)
//   forward_bench echo PORT                          a TCP echo target; prints "ready"
//   forward_bench tcp ADDR BYTES                     MB/s of BYTES written and echoed over plain TCP
//   forward_bench h2tcp ADDR PATH BYTES              the same through an HTTP/2 connect-tcp stream
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/task.h"
#include "bench/common/alloc_count.h"
#include "internal/transport/connection/dialer.h"
#include "internal/transport/error_details.h"
#include "internal/transport/router/router.h"
#include "internal/transport/router/testing/routing_entry.h"
#include "internal/transport/utils/utils.h"
#include "logging/logger.h"
#include "net/http2/client.h"
#include "net/http2/server.h"
#include "net/tcp_conn.h"

using namespace kelvane;

namespace {

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int serve(const std::string& port, const std::string& target, const std::string& cam) {
    logging::SetLogLevel({logging::LogLevel::Warn, logging::LogLevel::Error});
    std::map<std::string, base::Url> targets{{"kxm", *base::Url::Parse("http://" + target)},
                                             {"cam", *base::Url::Parse("http://" + cam)}};
    auto handler =
        std::make_shared<router::testing::RoutingEntry>(router::NewRouter(connection::NewUnlimitedDialer(), targets));
    auto l = net::ListenTCP("127.0.0.1:" + port);
    if (!l.ok()) {
        std::cerr << l.error().Text() << "\n";
        return 1;
    }
    base::Go([l = *l, handler] {
        while (true) {
            auto c = l->AcceptTCP();
            if (!c.ok()) {
                return;
            }
            (void)(*c)->SetNoDelay(true);
            base::Go([conn = net::ConnPtr(*c), handler] { (void)http2::ServeConn(conn, handler); });
        }
    });
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "cpu") {
            std::printf("cpu %.6f\n", cpuSeconds());
            std::fflush(stdout);
        } else if (line == "allocs") {
            std::printf("allocs %llu\n", static_cast<unsigned long long>(bench::Allocations()));
            std::fflush(stdout);
        }
    }
    (void)(*l)->Close();
    return 0;
}

int echo(const std::string& port) {
    auto l = net::ListenTCP("127.0.0.1:" + port);
    if (!l.ok()) {
        return 1;
    }
    std::cout << "ready" << std::endl;
    while (true) {
        auto c = (*l)->Accept();
        if (!c.ok()) {
            return 0;
        }
        base::Go([conn = *c] {
            std::vector<char> buf(std::size_t{128} * 1024);
            while (true) {
                auto r = conn->Read(buf.data(), buf.size());
                if (r.n > 0 && net::WriteAll(*conn, buf.data(), r.n).err) {
                    break;
                }
                if (r.err) {
                    break;
                }
            }
            (void)conn->Close();
        });
    }
}

// Writes bytes and reads them back at once; MB/s of one direction.
double pump(net::Conn& c, std::size_t bytes) {
    std::vector<char> out(std::size_t{128} * 1024, 'f');
    auto start = std::chrono::steady_clock::now();
    base::WaitGroup wg;
    base::Go(wg, [&] {
        std::size_t sent = 0;
        while (sent < bytes) {
            std::size_t n = std::min(out.size(), bytes - sent);
            if (net::WriteAll(c, out.data(), n).err) {
                return;
            }
            sent += n;
        }
    });
    std::vector<char> in(std::size_t{128} * 1024);
    std::size_t got = 0;
    while (got < bytes) {
        auto r = c.Read(in.data(), in.size());
        got += r.n;
        if (r.err) {
            break;
        }
    }
    wg.Wait();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (got < bytes) {
        std::cerr << "short echo: " << got << " of " << bytes << "\n";
        return 0;
    }
    return static_cast<double>(bytes) / 1e6 / secs;
}

int tcpClient(const std::string& addr, std::size_t bytes) {
    auto c = net::DialTCP(addr, std::chrono::seconds(5));
    if (!c.ok()) {
        std::cerr << c.error().Text() << "\n";
        return 1;
    }
    std::printf("%.2f\n", pump(**c, bytes));
    (void)(*c)->Close();
    return 0;
}

int h2tcpClient(const std::string& addr, const std::string& path, std::size_t bytes) {
    logging::SetLogLevel({logging::LogLevel::Error});
    auto c = net::DialTCP(addr, std::chrono::seconds(5));
    if (!c.ok()) {
        std::cerr << c.error().Text() << "\n";
        return 1;
    }
    auto client = http2::ClientConn::New(*c);
    http2::ClientRequest req;
    req.method = "CONNECT";
    req.authority = "cloud.example:443";
    req.path = path;
    req.protocol = "connect-tcp";
    req.header.Add("connection", "connect-tcp");
    auto st = client->Open(req);
    if (!st.ok()) {
        std::cerr << st.error().Text() << "\n";
        return 1;
    }
    auto res = (*st)->Response(net::DeadlineIn(std::chrono::seconds(10)));
    if (!res.ok() || res->status != 200) {
        std::cerr << "connect failed\n";
        return 1;
    }
    std::printf("%.2f\n", pump(**st, bytes));
    (void)(*st)->Close();
    (void)client->Close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 4 && a[0] == "serve") {
        return serve(a[1], a[2], a[3]);
    }
    if (a.size() == 2 && a[0] == "echo") {
        return echo(a[1]);
    }
    if (a.size() == 3 && a[0] == "tcp") {
        return tcpClient(a[1], std::stoull(a[2]));
    }
    if (a.size() == 4 && a[0] == "h2tcp") {
        return h2tcpClient(a[1], a[2], std::stoull(a[3]));
    }
    std::cerr << "usage: forward_bench serve PORT TARGET CAM | echo PORT | tcp ADDR BYTES | h2tcp ADDR PATH BYTES\n";
    return 2;
}
