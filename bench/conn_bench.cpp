// Moves a fixed amount of data over loopback through our connection types and through their references, side
// by side in one run, and prints the median throughput of each and the ratios ours / reference.
//   tcp:        TcpConn pair            vs  blocking send/recv on raw sockets
//   tls:        TlsConn over TcpConn    vs  OpenSSL SSL_write/SSL_read directly on blocking sockets
//   measurable: MeasurableConn over TLS vs  TlsConn alone
// Same buffer size, same TLS version and cipher for both sides of each pair.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "net/tcp_conn.h"
#include "net/testing/certs.h"
#include "net/tls_conn.h"
#ifdef KELVANE_BENCH_HAVE_TRACKING
#include "internal/transport/tracking/measurable_conn.h"
#include "logging/logger.h"
#endif

namespace {

using namespace kelvane;
using Clock = std::chrono::steady_clock;

std::size_t gTotal = std::size_t{1} << 30;
std::size_t gBuf = std::size_t{64} * 1024;
int gReps = 5;
const char* kSuite = "TLS_AES_128_GCM_SHA256";

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_conn: %s\n", what.c_str());
    std::exit(1);
}

double mibPerSecond(Clock::duration d) {
    const double secs = std::chrono::duration<double>(d).count();
    return static_cast<double>(gTotal) / (1024.0 * 1024.0) / secs;
}

// ---- ours

std::pair<net::ConnPtr, net::ConnPtr> tcpPair() {
    auto ln = net::ListenTCP("127.0.0.1:0");
    if (!ln) {
        die(ln.error().Text());
    }
    auto acc = std::async(std::launch::async, [l = *ln] { return l->Accept(); });
    auto c = net::DialTCP((*ln)->Address().address, std::chrono::seconds(5));
    auto s = acc.get();
    if (!c || !s) {
        die("tcp pair");
    }
    (*ln)->Close();
    return {*c, *s};
}

// Sender writes gTotal bytes, receiver reads them; returns the time until the receiver has all.
Clock::duration transfer(net::Conn& sender, net::Conn& receiver) {
    auto recv = std::async(std::launch::async, [&] {
        std::vector<char> buf(gBuf);
        std::size_t got = 0;
        while (got < gTotal) {
            auto r = receiver.Read(buf.data(), buf.size());
            if (r.err) {
                die("read: " + r.err.Text());
            }
            got += r.n;
        }
        return Clock::now();
    });
    std::vector<char> buf(gBuf, 'x');
    const auto start = Clock::now();
    for (std::size_t sent = 0; sent < gTotal;) {
        const std::size_t n = std::min(gBuf, gTotal - sent);
        auto w = sender.Write(buf.data(), n);
        if (w.err) {
            die("write: " + w.err.Text());
        }
        sent += n;
    }
    return recv.get() - start;
}

struct TlsMaterial {
    testing::TestCA ca;
    testing::Issued server = ca.IssueLocalServer();
};
TlsMaterial& material() {
    static TlsMaterial m;
    return m;
}

std::pair<net::ConnPtr, net::ConnPtr> tlsPair() {
    auto [c, s] = tcpPair();
    net::TlsConfig sc;
    sc.certificates = {material().server.AsCertificate()};
    sc.minVersion = sc.maxVersion = net::kTLS13;
    sc.cipherSuites = kSuite;
    net::TlsConfig cc;
    cc.serverName = "localhost";
    cc.rootCAs = material().ca.Pool();
    cc.minVersion = cc.maxVersion = net::kTLS13;
    cc.cipherSuites = kSuite;
    auto server = net::TlsConn::Server(s, sc);
    auto client = net::TlsConn::Client(c, cc);
    if (!server || !client) {
        die("tls setup");
    }
    auto hs = std::async(std::launch::async, [srv = *server] { return srv->Handshake(); });
    if (auto err = (*client)->Handshake()) {
        die("tls handshake: " + err.Text());
    }
    if (auto err = hs.get()) {
        die("tls handshake: " + err.Text());
    }
    if ((*client)->ConnectionState().cipherSuite != kSuite) {
        die("unexpected cipher " + (*client)->ConnectionState().cipherSuite);
    }
    return {*client, *server};
}

double runTcpConn() {
    auto [a, b] = tcpPair();
    const auto d = transfer(*a, *b);
    a->Close();
    b->Close();
    return mibPerSecond(d);
}

double runTlsConn() {
    auto [a, b] = tlsPair();
    const auto d = transfer(*a, *b);
    a->Close();
    b->Close();
    return mibPerSecond(d);
}

#ifdef KELVANE_BENCH_HAVE_TRACKING
double runMeasurable() {
    auto [a, b] = tlsPair();
    auto ma = tracking::NewMeasurableConn(a);
    auto mb = tracking::NewMeasurableConn(b);
    const auto d = transfer(*ma, *mb);
    ma->Close();
    mb->Close();
    return mibPerSecond(d);
}
#endif

// ---- references

std::pair<int, int> rawPair() {
    const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 1) != 0 ||
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        die("raw listen");
    }
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        die("raw connect");
    }
    const int s = ::accept(ls, nullptr, nullptr);
    ::close(ls);
    const int one = 1;
    // The same socket options as our dialled and accepted connections.
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {c, s};
}

double runRawSocket() {
    auto [c, s] = rawPair();
    auto recv = std::async(std::launch::async, [fd = s] {
        std::vector<char> buf(gBuf);
        std::size_t got = 0;
        while (got < gTotal) {
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) {
                die("raw recv");
            }
            got += static_cast<std::size_t>(n);
        }
        return Clock::now();
    });
    std::vector<char> buf(gBuf, 'x');
    const auto start = Clock::now();
    for (std::size_t sent = 0; sent < gTotal;) {
        const std::size_t n = std::min(gBuf, gTotal - sent);
        std::size_t off = 0;
        while (off < n) {
            const ssize_t w = ::send(c, buf.data() + off, n - off, MSG_NOSIGNAL);
            if (w <= 0) {
                die("raw send");
            }
            off += static_cast<std::size_t>(w);
        }
        sent += n;
    }
    const auto end = recv.get();
    ::close(c);
    ::close(s);
    return mibPerSecond(end - start);
}

double runOpensslDirect() {
    auto [c, s] = rawPair();
    SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    for (SSL_CTX* ctx : {sctx, cctx}) {
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
        SSL_CTX_set_ciphersuites(ctx, kSuite);
    }
    SSL_CTX_use_certificate(sctx, material().server.cert.get());
    SSL_CTX_use_PrivateKey(sctx, material().server.key.get());
    X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx), material().ca.Root().cert.get());
    SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);
    SSL* ss = SSL_new(sctx);
    SSL* cs = SSL_new(cctx);
    SSL_set_fd(ss, s);
    SSL_set_fd(cs, c);
    SSL_set_tlsext_host_name(cs, "localhost");
    SSL_set1_host(cs, "localhost");
    auto acc = std::async(std::launch::async, [ss] { return SSL_accept(ss); });
    if (SSL_connect(cs) != 1 || acc.get() != 1) {
        ERR_print_errors_fp(stderr);
        die("openssl handshake");
    }
    auto recv = std::async(std::launch::async, [ss] {
        std::vector<char> buf(gBuf);
        std::size_t got = 0;
        while (got < gTotal) {
            const int n = SSL_read(ss, buf.data(), static_cast<int>(buf.size()));
            if (n <= 0) {
                die("SSL_read");
            }
            got += static_cast<std::size_t>(n);
        }
        return Clock::now();
    });
    std::vector<char> buf(gBuf, 'x');
    const auto start = Clock::now();
    for (std::size_t sent = 0; sent < gTotal;) {
        const std::size_t n = std::min(gBuf, gTotal - sent);
        if (SSL_write(cs, buf.data(), static_cast<int>(n)) != static_cast<int>(n)) {
            die("SSL_write");
        }
        sent += n;
    }
    const auto end = recv.get();
    SSL_free(cs);
    SSL_free(ss);
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
    ::close(c);
    ::close(s);
    return mibPerSecond(end - start);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Run {
    double mibPerSecond;
    double cpuSecondsPerGiB;  // both ends of the transfer run in this process
};

Run measure(const std::function<double()>& fn) {
    const double c0 = cpuSeconds();
    const double mib = fn();
    const double gib = static_cast<double>(gTotal) / (1024.0 * 1024.0 * 1024.0);
    return {mib, (cpuSeconds() - c0) / gib};
}

struct Pair {
    const char* oursName;
    const char* refName;
    const char* ratioName;
    std::function<double()> ours, ref;
    std::vector<double> oursRuns, refRuns, oursCpu, refCpu;
    // Of each round, ours and the reference back to back: these move far less with the machine's load than
    // the medians of either side alone.
    std::vector<double> ratios, cpuRatios;
};

void printSpread(const std::string& name, const std::vector<double>& v) {
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    std::printf("%s: %.3f\n%s_spread: %.3f..%.3f\n", name.c_str(), median(v), name.c_str(), *lo, *hi);
}

}  // namespace

int main() {
    if (const char* v = std::getenv("KELVANE_BENCH_BYTES")) {
        gTotal = std::strtoull(v, nullptr, 10);
    }
    if (const char* v = std::getenv("KELVANE_BENCH_REPS")) {
        gReps = std::max(1, std::atoi(v));
    }
#ifdef KELVANE_BENCH_HAVE_TRACKING
    // Log lines of the wrappers go to standard error: standard output carries only the figures.
    logging::SetTargetConsole([](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
#endif
    std::vector<Pair> pairs;
    pairs.push_back({"tcp_conn_MiB_per_s", "raw_socket_MiB_per_s", "tcp_vs_raw", runTcpConn, runRawSocket, {}, {}});
    pairs.push_back(
        {"tls_conn_MiB_per_s", "openssl_direct_MiB_per_s", "tls_vs_openssl", runTlsConn, runOpensslDirect, {}, {}});
#ifdef KELVANE_BENCH_HAVE_TRACKING
    pairs.push_back({"measurable_over_tls_MiB_per_s",
                     "tls_conn_alone_MiB_per_s",
                     "measurable_vs_tls",
                     runMeasurable,
                     runTlsConn,
                     {},
                     {}});
#else
    std::fprintf(stderr, "bench_conn: MeasurableConn is not in this build; measurable_vs_tls is left out\n");
#endif
    std::fprintf(stderr, "bench_conn: %zu bytes per transfer, %zu-byte buffers, %d repetitions, cipher %s\n", gTotal,
                 gBuf, gReps, kSuite);
    for (int rep = 0; rep < gReps; ++rep) {
        for (auto& p : pairs) {
            // Alternate which side goes first so that drift of the machine does not favour one.
            Run o{}, r{};
            if (rep % 2 == 0) {
                o = measure(p.ours);
                r = measure(p.ref);
            } else {
                r = measure(p.ref);
                o = measure(p.ours);
            }
            p.oursRuns.push_back(o.mibPerSecond);
            p.refRuns.push_back(r.mibPerSecond);
            p.oursCpu.push_back(o.cpuSecondsPerGiB);
            p.refCpu.push_back(r.cpuSecondsPerGiB);
            p.ratios.push_back(o.mibPerSecond / r.mibPerSecond);
            p.cpuRatios.push_back(o.cpuSecondsPerGiB / r.cpuSecondsPerGiB);
        }
    }
    for (auto& p : pairs) {
        std::printf("%s: %.1f\n", p.oursName, median(p.oursRuns));
        std::printf("%s: %.1f\n", p.refName, median(p.refRuns));
        const std::string ours(p.oursName), ref(p.refName);
        const std::string suffix = "_MiB_per_s";
        std::printf("%s_cpu_s_per_GiB: %.3f\n", ours.substr(0, ours.size() - suffix.size()).c_str(), median(p.oursCpu));
        std::printf("%s_cpu_s_per_GiB: %.3f\n", ref.substr(0, ref.size() - suffix.size()).c_str(), median(p.refCpu));
    }
    // The ratio is the median of the rounds' ratios (ours / reference, higher is better); the CPU ratio is
    // ours / reference per GiB moved (lower is better).
    for (auto& p : pairs) {
        printSpread(p.ratioName, p.ratios);
        printSpread(std::string(p.ratioName) + "_cpu", p.cpuRatios);
    }
    return 0;
}
