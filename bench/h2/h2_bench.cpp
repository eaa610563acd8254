// HTTP/2 server benchmark: one stream's throughput each way against a raw TCP copy, and the requests per
// second of 1 KiB answers on one connection with h2load as the client, against nghttpd serving the same
// file. Prints "name: value" lines; the caller adds the ratios.
//
//   h2_bench stream BYTES REPEAT     throughput lines
//   h2_bench serve PORT              serves until stdin closes; answers "cpu" with its CPU seconds and
//                                    "allocs" with its operator new calls so far
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "bench/common/alloc_count.h"
#include "net/http2/client.h"
#include "net/http2/server.h"
#include "net/tcp_conn.h"

namespace {

using namespace kelvane;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kBuf = std::size_t{256} * 1024;

double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Sample {
    double mbps;
    double cpuPerGiB;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Plain blocking sockets, one thread each way: the reference.
Sample rawCopy(std::uint64_t total) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0 || listen(ls, 1) != 0) {
        std::perror("raw copy: listen");
        std::exit(1);
    }
    int cs = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(cs, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("raw copy: connect");
        std::exit(1);
    }
    int ss = accept(ls, nullptr, nullptr);
    close(ls);
    double cpu0 = cpuSeconds();
    auto t0 = Clock::now();
    std::thread sender([&] {
        std::vector<char> buf(kBuf, 'x');
        std::uint64_t left = total;
        while (left > 0) {
            ssize_t n = send(ss, buf.data(), std::min<std::uint64_t>(left, buf.size()), 0);
            if (n <= 0) {
                break;
            }
            left -= static_cast<std::uint64_t>(n);
        }
        shutdown(ss, SHUT_WR);
    });
    std::vector<char> buf(kBuf);
    std::uint64_t got = 0;
    for (;;) {
        ssize_t n = recv(cs, buf.data(), buf.size(), 0);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::uint64_t>(n);
    }
    sender.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = cpuSeconds() - cpu0;
    close(cs);
    close(ss);
    double gib = static_cast<double>(got) / (1ull << 30);
    return {static_cast<double>(got) / 1e6 / secs, cpu / gib};
}

class benchHandler : public http::Handler {
  public:
    explicit benchHandler(std::uint64_t total) : total_(total) {}
    void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
        if (r.url.Path() == "/down" || r.url.Path() == "/up") {
            bulk(w, r);
            return;
        }
        static const std::string kib(1024, 'k');
        w.GetHeader().Set("Content-Length", "1024");
        w.Write(kib.data(), kib.size());
    }

  private:
    void bulk(http::ResponseWriter& w, http::Request& r) {
        std::vector<char> buf(kBuf, 'y');
        if (r.url.Path() == "/down") {
            std::uint64_t left = total_;
            while (left > 0) {
                auto res = w.Write(buf.data(), std::min<std::uint64_t>(left, buf.size()));
                if (res.err) {
                    return;
                }
                left -= res.n;
            }
            return;
        }
        if (r.url.Path() == "/up") {
            std::uint64_t got = 0;
            for (;;) {
                auto res = r.body->Read(buf.data(), buf.size());
                got += res.n;
                if (res.err) {
                    break;
                }
            }
            w.GetHeader().Set("X-Got", std::to_string(got));
            return;
        }
        static const std::string kib(1024, 'k');
        w.GetHeader().Set("Content-Length", "1024");
        w.Write(kib.data(), kib.size());
    }

  private:
    std::uint64_t total_;
};

// Our server and our client over loopback TCP, one stream.
Sample oursStream(std::uint64_t total, bool down) {
    auto l = net::ListenTCP("127.0.0.1:0");
    if (!l.ok()) {
        std::cerr << l.error().Text() << "\n";
        std::exit(1);
    }
    auto handler = std::make_shared<benchHandler>(total);
    base::WaitGroup wg;
    base::Go(wg, [&] {
        auto c = (*l)->Accept();
        if (c.ok()) {
            http2::ServeConn(*c, handler);
        }
    });
    auto c = net::DialTCP((*l)->Address().String(), std::chrono::seconds(5));
    auto cc = http2::ClientConn::New(*c);
    http2::ClientRequest req;
    req.method = down ? "GET" : "POST";
    req.path = down ? "/down" : "/up";
    req.authority = "bench";
    req.endStream = down;
    double cpu0 = cpuSeconds();
    auto t0 = Clock::now();
    auto st = cc->Open(req);
    std::uint64_t moved = 0;
    std::vector<char> buf(kBuf, 'z');
    if (down) {
        for (;;) {
            auto r = (*st)->Read(buf.data(), buf.size());
            moved += r.n;
            if (r.err) {
                break;
            }
        }
    } else {
        std::uint64_t left = total;
        while (left > 0) {
            auto r = (*st)->Write(buf.data(), std::min<std::uint64_t>(left, buf.size()));
            if (r.err) {
                break;
            }
            left -= r.n;
            moved += r.n;
        }
        (*st)->CloseWrite();
        auto resp = (*st)->Response();
        if (!resp.ok() || resp->header.Get("X-Got") != std::to_string(total)) {
            std::cerr << "upload incomplete\n";
        }
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = cpuSeconds() - cpu0;
    cc->Close();
    (*l)->Close();
    wg.Wait();
    double gib = static_cast<double>(moved) / (1ull << 30);
    return {static_cast<double>(moved) / 1e6 / secs, cpu / gib};
}

// Prints NAME: median and NAME_spread: MIN..MAX of per-round values.
void printRatio(const char* name, const std::vector<double>& v) {
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    std::printf("%s: %.3f\n%s_spread: %.3f..%.3f\n", name, median(v), name, *lo, *hi);
}

int streamMode(std::uint64_t total, int repeat) {
    std::vector<double> rawMB, rawCpu, downMB, downCpu, upMB, upCpu;
    // Ratios of each round: the reference and ours ran back to back, so the machine's load moves both alike.
    std::vector<double> downRatio, upRatio, downCpuRatio, upCpuRatio;
    for (int i = 0; i < repeat; ++i) {
        Sample r{}, d{}, u{};
        // Alternate which goes first so that drift of the machine favours neither.
        if (i % 2 == 0) {
            r = rawCopy(total);
            d = oursStream(total, true);
            u = oursStream(total, false);
        } else {
            u = oursStream(total, false);
            d = oursStream(total, true);
            r = rawCopy(total);
        }
        rawMB.push_back(r.mbps);
        rawCpu.push_back(r.cpuPerGiB);
        downMB.push_back(d.mbps);
        downCpu.push_back(d.cpuPerGiB);
        upMB.push_back(u.mbps);
        upCpu.push_back(u.cpuPerGiB);
        downRatio.push_back(d.mbps / r.mbps);
        upRatio.push_back(u.mbps / r.mbps);
        downCpuRatio.push_back(d.cpuPerGiB / r.cpuPerGiB);
        upCpuRatio.push_back(u.cpuPerGiB / r.cpuPerGiB);
    }
    std::printf("stream_raw_MBps: %.1f\n", median(rawMB));
    std::printf("stream_raw_cpu_s_per_GiB: %.3f\n", median(rawCpu));
    std::printf("stream_down_MBps: %.1f\n", median(downMB));
    std::printf("stream_down_cpu_s_per_GiB: %.3f\n", median(downCpu));
    std::printf("stream_up_MBps: %.1f\n", median(upMB));
    std::printf("stream_up_cpu_s_per_GiB: %.3f\n", median(upCpu));
    printRatio("stream_down_vs_raw", downRatio);
    printRatio("stream_down_cpu_vs_raw", downCpuRatio);
    printRatio("stream_up_vs_raw", upRatio);
    printRatio("stream_up_cpu_vs_raw", upCpuRatio);
    return 0;
}

// Serves every connection on port until stdin reaches its end, then prints the CPU seconds used.
int serveMode(const std::string& port) {
    auto l = net::ListenTCP("127.0.0.1:" + port);
    if (!l.ok()) {
        std::cerr << l.error().Text() << "\n";
        return 1;
    }
    auto handler = std::make_shared<benchHandler>(0);
    base::WaitGroup wg;
    base::Go(wg, [&] {
        for (;;) {
            auto c = (*l)->Accept();
            if (!c.ok()) {
                return;
            }
            base::Go(wg, [conn = *c, handler] { http2::ServeConn(conn, handler); });
        }
    });
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "cpu") {
            std::printf("cpu: %.6f\n", cpuSeconds());
            std::fflush(stdout);
        } else if (line == "allocs") {
            std::printf("allocs: %llu\n", static_cast<unsigned long long>(bench::Allocations()));
            std::fflush(stdout);
        }
    }
    (*l)->Close();
    // The accept loop and the connections' tasks use the group: they end before it does.
    wg.Wait();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "stream") {
        return streamMode(std::strtoull(argv[2], nullptr, 10), std::atoi(argv[3]));
    }
    if (argc >= 3 && std::string(argv[1]) == "serve") {
        return serveMode(argv[2]);
    }
    std::fprintf(stderr, "usage: h2_bench stream BYTES REPEAT | serve PORT\n");
    return 2;
}
