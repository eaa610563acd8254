#include "tests/handlers/harness.h"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/clock.h"
#include "base/encoding.h"
#include "internal/transport/error_details.h"
#include "internal/transport/router/testing/routing_entry.h"
#include "internal/transport/utils/utils.h"
#include "net/errors.h"
#include "net/http2/server.h"
#include "net/testing/certs.h"

namespace kelvane::handlers_test {

std::string Sha256Hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    return base::HexEncode(std::string_view(reinterpret_cast<char*>(md), n));
}

std::string ReadAll(net::Reader& r, base::Error* err) {
    std::string out;
    std::vector<char> buf(std::size_t{64} * 1024);
    while (true) {
        auto res = r.Read(buf.data(), buf.size());
        out.append(buf.data(), res.n);
        if (res.err) {
            if (err != nullptr && !net::IsEOF(res.err)) {
                *err = res.err;
            }
            return out;
        }
    }
}

base::Result<std::unique_ptr<Nginx>> Nginx::Start() {
    auto n = std::make_unique<Nginx>();
    char tmpl[] = "/tmp/kelvane-nginx-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        return base::Error::New("mkdtemp failed");
    }
    n->dir_ = tmpl;
    namespace fs = std::filesystem;
    fs::create_directories(n->dir_ + "/www/slow");
    fs::create_directories(n->dir_ + "/logs");
    {
        std::ofstream(n->dir_ + "/www/index.html") << "<html>recorder</html>\n";
        std::string small(1024, 'k');
        std::ofstream(n->dir_ + "/www/1k.bin", std::ios::binary) << small;
        std::ofstream(n->dir_ + "/www/slow/data.bin", std::ios::binary) << std::string(std::size_t{256} * 1024, 's');
        std::string big(kBigSize, '\0');
        std::mt19937_64 rng(42);
        for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
            std::uint64_t v = rng();
            std::memcpy(&big[i], &v, 8);
        }
        std::ofstream(n->dir_ + "/www/big.bin", std::ios::binary) << big;
        n->bigSha_ = Sha256Hex(big);
    }
    // Workers run as an unprivileged user when started as root; they must be able to read the files.
    for (auto& p : fs::recursive_directory_iterator(n->dir_)) {
        fs::permissions(p.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    }
    fs::permissions(n->dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    n->port_ = FreePort();
    n->tlsPort_ = FreePort();
    const std::string& d = n->dir_;
    {
        // Generated at run time, never stored: the target's own certificate, which we do not verify.
        kelvane::testing::TestCA ca("Recorder Test Root");
        auto leaf = ca.IssueLocalServer();
        std::ofstream(d + "/cert.pem") << leaf.CertPEM();
        std::ofstream(d + "/key.pem") << leaf.KeyPEM();
    }
    std::ofstream(d + "/nginx.conf")
        << "worker_processes 1;\n"
        << "error_log " << d << "/logs/error.log;\n"
        << "pid " << d << "/logs/nginx.pid;\n"
        << "events { worker_connections 1024; }\n"
        << "http {\n"
        << "  access_log off;\n"
        << "  client_body_temp_path " << d << "/body; proxy_temp_path " << d << "/proxy;\n"
        << "  fastcgi_temp_path " << d << "/fcgi; uwsgi_temp_path " << d << "/uwsgi; scgi_temp_path " << d << "/scgi;\n"
        << "  keepalive_requests 1000000;\n"
        << "  server {\n"
        << "    listen 127.0.0.1:" << n->port_ << ";\n"
        << "    root " << d << "/www;\n"
        << "    location = /headers { default_type text/plain; return 200 "
           "\"auth=[$http_authorization] cookie=[$http_cookie] ua=[$http_user_agent] host=[$http_host]\"; }\n"
        << "    location = /close { return 444; }\n"
        << "    location /slow/ { limit_rate 64k; }\n"
        << "  }\n"
        << "  server {\n"
        << "    listen 127.0.0.1:" << n->tlsPort_ << " ssl;\n"
        << "    ssl_certificate " << d << "/cert.pem; ssl_certificate_key " << d << "/key.pem;\n"
        << "    root " << d << "/www;\n"
        << "  }\n"
        << "}\n";
    pid_t pid = ::fork();
    if (pid == 0) {
        std::string conf = d + "/nginx.conf";
        ::execl("/usr/sbin/nginx", "nginx", "-p", d.c_str(), "-c", conf.c_str(), "-g", "daemon off;",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    n->pid_ = pid;
    for (int i = 0; i < 500; ++i) {
        auto c = net::DialTCP(n->Address(), std::chrono::seconds(1));
        if (c.ok()) {
            (void)(*c)->Close();
            return n;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            n->pid_ = -1;
            return base::Error::New("nginx exited at start; see " + d + "/logs/error.log");
        }
        base::Sleep(std::chrono::milliseconds(20));
    }
    return base::Error::New("nginx did not start listening");
}

Nginx::~Nginx() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

Tunnel::Tunnel(std::map<std::string, base::Url> targets, const std::vector<router::Option>& opts,
               connection::DialerPtr dialer) {
    router_ = router::NewRouter(std::move(dialer), std::move(targets), opts);
    listener_ = *net::ListenTCP("127.0.0.1:0");
    client_ = http2::ClientConn::New(serve(base::Chan<base::Unit>(1)));
}

net::ConnPtr Tunnel::serve(base::Chan<base::Unit> served) {
    auto dialed = net::DialTCP(listener_->Address().address, std::chrono::seconds(5));
    auto accepted = listener_->Accept();
    net::ConnPtr conn = *accepted;
    {
        std::lock_guard lock(mu_);
        serverConns_.push_back(conn);
    }
    auto handler = std::make_shared<router::testing::RoutingEntry>(router_);
    base::Go(wg_, [conn, handler, served]() mutable {
        (void)http2::ServeConn(conn, handler);
        served.TrySend(base::Unit{});
    });
    return *dialed;
}

Tunnel::RawConnection Tunnel::Raw() {
    RawConnection r;
    r.conn = serve(r.served);
    return r;
}

Tunnel::~Tunnel() {
    (void)client_->Close();
    {
        std::lock_guard lock(mu_);
        for (auto& c : serverConns_) {
            (void)c->Close();
        }
    }
    (void)listener_->Close();
    wg_.Wait();
}

Tunnel::Answer Tunnel::Do(const std::string& method, const std::string& path, const http::Header& header,
                          const std::string& body) {
    Answer a;
    http2::ClientRequest req;
    req.method = method;
    req.authority = "cloud.example:443";
    req.path = path;
    req.header = header;
    req.endStream = body.empty();
    auto st = client_->Open(req);
    if (!st.ok()) {
        a.err = st.error();
        return a;
    }
    if (!body.empty()) {
        base::Go([s = *st, body] {
            (void)net::WriteAll(*s, body);
            (void)s->CloseWrite();
        });
    }
    auto res = (*st)->Response(net::DeadlineIn(std::chrono::seconds(30)));
    if (!res.ok()) {
        a.err = res.error();
        return a;
    }
    a.status = res->status;
    a.header = res->header;
    a.body = ReadAll(**st, &a.bodyErr);
    return a;
}

base::Result<std::pair<http2::ClientStreamPtr, http2::ClientResponse>> Tunnel::Connect(const std::string& path,
                                                                                       const std::string& protocol,
                                                                                       const http::Header& header) {
    http2::ClientRequest req;
    req.method = "CONNECT";
    req.authority = "cloud.example:443";
    req.path = path;
    req.protocol = protocol;
    req.header = header;
    return open(req);
}

base::Result<std::pair<http2::ClientStreamPtr, http2::ClientResponse>> Tunnel::Get(const std::string& path) {
    http2::ClientRequest req;
    req.authority = "cloud.example:443";
    req.path = path;
    req.endStream = true;
    return open(req);
}

base::Result<std::pair<http2::ClientStreamPtr, http2::ClientResponse>> Tunnel::open(const http2::ClientRequest& req) {
    auto st = client_->Open(req);
    if (!st.ok()) {
        return st.error();
    }
    auto res = (*st)->Response(net::DeadlineIn(std::chrono::seconds(30)));
    if (!res.ok()) {
        return res.error();
    }
    return std::make_pair(*st, *res);
}

}  // namespace kelvane::handlers_test
