#include "net/http1/fetch.h"

#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/chan.h"
#include "base/task.h"
#include "net/errors.h"
#include "net/http1/client.h"
#include "net/tcp_conn.h"
#include "net/tls_conn.h"
#include "net/wrapped_conn.h"

namespace kelvane::http1 {

namespace {

// Keeps one deadline for the whole exchange: the pooled client's own deadline changes are ignored.
class exchangeConn : public net::WrappedConn {
  public:
    using WrappedConn::WrappedConn;
    base::Error SetDeadline(net::Deadline) override { return {}; }
    base::Error SetReadDeadline(net::Deadline) override { return {}; }
    base::Error SetWriteDeadline(net::Deadline) override { return {}; }
};

const std::vector<net::X509Ptr>& systemRoots() {
    static const std::vector<net::X509Ptr> roots = [] {
        const char* env = std::getenv("SSL_CERT_FILE");
        std::string path = env != nullptr && *env != '\0' ? env : X509_get_default_cert_file();
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        net::CertPool pool;
        pool.AppendCertsFromPEM(ss.str());
        return pool.Certs();
    }();
    return roots;
}

base::Result<net::ConnPtr> directDial(base::Url* target, const std::shared_ptr<const net::TlsConfig>& tls,
                                      std::chrono::nanoseconds timeout) {
    std::string address = target->Host();
    if (target->Port().empty()) {
        address += tls ? ":443" : ":80";
    }
    auto c = net::DialTCP(address, timeout);
    if (!c.ok()) {
        return c.error();
    }
    if (!tls) {
        return net::ConnPtr(*c);
    }
    auto t = net::TlsConn::Client(*c, *tls);
    if (!t.ok()) {
        (*c)->Close();
        return t.error();
    }
    if (base::Error e = (*t)->Handshake(); e) {
        (*t)->Close();
        return e;
    }
    return net::ConnPtr(*t);
}

// A dial function knows nothing of the exchange's deadline (a web proxy's CONNECT wait has its own, longer one):
// it runs on a task of its own, and a connection it makes after the deadline or the context's end is closed when
// it arrives.
base::Result<net::ConnPtr> dialBy(net::Deadline deadline, const base::Context& ctx,
                                  std::function<base::Result<net::ConnPtr>()> dial) {
    base::Chan<base::Result<net::ConnPtr>> got(1);
    auto unwatch = ctx.AfterFunc([got]() mutable { got.Close(); });
    base::Go([got, dial = std::move(dial)]() mutable {
        auto c = dial();
        if (!got.Send(c) && c.ok()) {
            (*c)->Close();
        }
    });
    auto left =
        std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now()),
                 std::chrono::nanoseconds(0));
    bool timedOut = false;
    auto c = got.RecvFor(left, &timedOut);
    unwatch();
    if (c) {
        return std::move(*c);
    }
    got.Close();
    if (auto late = got.TryRecv(); late && late->ok()) {
        (**late)->Close();
    }
    if (ctx.IsDone()) {
        return ctx.Err();
    }
    return base::Error::Make<net::TimeoutError>();
}

}  // namespace

std::shared_ptr<const net::CertPool> SystemRootsWith(const std::vector<net::X509Ptr>& extra) {
    auto pool = std::make_shared<net::CertPool>();
    for (const auto& c : systemRoots()) {
        pool->AddCert(c);
    }
    for (const auto& c : extra) {
        pool->AddCert(c);
    }
    return pool;
}

base::Result<FetchResponse> Fetch(const std::string& method, const base::Url& url, const http::Header& header,
                                  const std::string& body, const FetchOptions& opts) {
    if (url.Scheme() != "https" && url.Scheme() != "http") {
        return base::Error::New("http1: unsupported scheme " + url.Scheme());
    }
    if (auto err = opts.ctx.Err()) {
        return err;
    }
    auto deadline = net::DeadlineIn(opts.timeout);
    std::shared_ptr<net::TlsConfig> tls;
    if (url.Scheme() == "https") {
        tls = std::make_shared<net::TlsConfig>();
        tls->serverName = url.Hostname();
        tls->rootCAs = SystemRootsWith(opts.extraRoots);
        tls->handshakeTimeout = opts.timeout;
    }
    auto conn = dialBy(deadline, opts.ctx, [url, tls, dial = opts.dial, timeout = opts.timeout] {
        base::Url target = url;
        return dial ? dial(&target, tls) : directDial(&target, tls, timeout);
    });
    if (!conn.ok()) {
        return conn.error();
    }
    (*conn)->SetDeadline(deadline);
    // The end of the context closes the connection, which ends a read or write in flight at once.
    auto unwatch = opts.ctx.AfterFunc([c = *conn] { (void)c->Close(); });
    struct unwatchAtEnd {
        std::function<bool()>& unwatch;
        ~unwatchAtEnd() { unwatch(); }
    } unwatchGuard{unwatch};
    auto wrapped = std::make_shared<exchangeConn>(*conn);
    auto client =
        Client::New({[&](ClientSettings& s) { s.address = url.Host(); },
                     WithDial([wrapped](const base::Context&, const std::string&) -> base::Result<net::ConnPtr> {
                         return net::ConnPtr(wrapped);
                     }),
                     WithMaxConns(1)});
    ClientRequest req;
    req.method = method;
    req.target = url.RequestURI();
    req.host = url.Host();
    req.header = header;
    req.header.Set("Connection", "close");
    req.bodyBuffer = body;
    req.ctx = opts.ctx;
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    auto resp = client->Do(req, std::max(left, std::chrono::nanoseconds(1)));
    if (!resp.ok()) {
        client->Close();
        return opts.ctx.IsDone() ? opts.ctx.Err() : resp.error();
    }
    FetchResponse out;
    out.status = (*resp)->status;
    out.header = (*resp)->header;
    auto all = (*resp)->ReadAll(opts.bodyLimit);
    (*resp)->MarkForClose();
    (*resp)->Close();
    client->Close();
    if (!all.ok()) {
        return opts.ctx.IsDone() ? opts.ctx.Err() : base::Error::Make<BodyReadError>(all.error());
    }
    out.body = std::move(all).value();
    return out;
}

void Transport::SetDial(TargetDialFunc dial) {
    std::lock_guard lock(mu_);
    dial_ = std::move(dial);
}

TargetDialFunc Transport::Dial() const {
    std::lock_guard lock(mu_);
    return dial_;
}

base::Result<FetchResponse> Transport::Fetch(const std::string& method, const base::Url& url,
                                             const http::Header& header, const std::string& body,
                                             FetchOptions opts) const {
    if (!opts.dial) {
        opts.dial = Dial();
    }
    return http1::Fetch(method, url, header, body, opts);
}

Transport& DefaultTransport() {
    static Transport* t = new Transport();  // never destroyed: fetches may run during exit
    return *t;
}

}  // namespace kelvane::http1
