#include "tools/testbroker/test_broker.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/sprintf.h"
#include "net/errors.h"
#include "net/http2/session.h"
#include "net/tcp_conn.h"
#include "net/tls_conn.h"
#include "tools/testbroker/http1_front.h"

namespace kelvane::testbroker {

namespace {

constexpr auto kHeadTimeout = std::chrono::seconds(30);

// Hop-by-hop headers of HTTP/1.1 that have no place in an HTTP/2 request or in the answer to our client.
bool isHopByHop(const std::string& name) {
    static const char* const kNames[] = {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding",
                                         "Upgrade",    "Te",         "Trailer",          "Host"};
    for (const char* n : kNames) {
        if (EqualFold(name, n)) {
            return true;
        }
    }
    return false;
}

base::Error writeText(net::Conn& c, const std::string& s) { return net::WriteAll(c, s).err; }

// Copies until the source ends; its end of stream is no error.
base::Error copyAll(net::Reader& from, net::Writer& to) {
    std::vector<char> buf(std::size_t{64} * 1024);
    while (true) {
        auto r = from.Read(buf.data(), buf.size());
        if (r.n > 0) {
            if (auto w = net::WriteAll(to, buf.data(), r.n); w.err) {
                return w.err;
            }
        }
        if (r.err) {
            return net::IsEOF(r.err) ? base::Error() : r.err;
        }
    }
}

std::string plainAnswer(int status, const std::string& text) {
    return base::Sprintf(
        "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\nConnection: "
        "close\r\n\r\n%s",
        status, http::StatusText(status), static_cast<int>(text.size()), text);
}

std::string answerHead(int status, const http::Header& header) {
    std::string out = base::Sprintf("HTTP/1.1 %d %s\r\n", status, http::StatusText(status));
    for (const auto& [name, values] : header) {
        if (isHopByHop(name)) {
            continue;
        }
        for (const auto& v : values) {
            out.append(name).append(": ").append(v).append("\r\n");
        }
    }
    out += "Connection: close\r\n\r\n";
    return out;
}

void halfClose(const net::ConnPtr& c) {
    if (auto tcp = std::dynamic_pointer_cast<net::TcpConn>(c)) {
        tcp->CloseWrite();
    }
}

base::Result<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return base::Errorf("cannot read %s", path);
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TestBroker::TestBroker(Config cfg) : cfg_(std::move(cfg)) {}

TestBroker::~TestBroker() { Stop(); }

base::Result<std::unique_ptr<TestBroker>> TestBroker::Start(Config cfg) {
    auto b = std::make_unique<TestBroker>(std::move(cfg));
    auto l = net::ListenTCP(b->cfg_.listen);
    if (!l.ok()) {
        return base::Errorf("listen %s: %w", b->cfg_.listen, l.error());
    }
    b->listener_ = *l;
    auto f = net::ListenTCP(b->cfg_.front);
    if (!f.ok()) {
        b->listener_->Close();
        return base::Errorf("listen %s: %w", b->cfg_.front, f.error());
    }
    b->front_ = *f;
    for (const auto& [name, addr] : b->cfg_.tcpFronts) {
        auto t = net::ListenTCP(addr);
        if (!t.ok()) {
            b->Stop();
            return base::Errorf("listen %s: %w", addr, t.error());
        }
        b->tcpFronts_.emplace_back(name, *t);
    }
    TestBroker* self = b.get();
    self->spawn([self] {
        self->acceptEach(self->listener_,
                         [self](const net::ConnPtr& c, std::uint64_t id) { self->serveTunnel(c, id); });
    });
    self->spawn([self] {
        self->acceptEach(self->front_, [self](const net::ConnPtr& c, std::uint64_t id) { self->serveFront(c, id); });
    });
    for (const auto& [name, listener] : self->tcpFronts_) {
        self->spawn([self, n = name, l = listener] {
            self->acceptEach(l, [self, n](const net::ConnPtr& c, std::uint64_t id) { self->serveTcpFront(c, n, id); });
        });
    }
    return b;
}

void TestBroker::Stop() {
    std::set<net::ConnPtr> conns;
    std::vector<http2::ClientConnPtr> tunnels;
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
        conns = conns_;
        tunnels = tunnels_;
    }
    for (auto* l : {&listener_, &front_}) {
        if (*l) {
            (*l)->Close();
        }
    }
    for (auto& [name, l] : tcpFronts_) {
        l->Close();
    }
    for (const auto& c : conns) {
        c->Close();
    }
    for (const auto& t : tunnels) {
        t->Close();
    }
    tasks_.Wait();
    std::lock_guard lock(mu_);
    tunnels_.clear();
    tunnel_.reset();
    conns_.clear();
}

std::string TestBroker::ListenAddress() const { return listener_->Address().String(); }
std::string TestBroker::FrontAddress() const { return front_->Address().String(); }

std::string TestBroker::TcpFrontAddress(const std::string& name) const {
    for (const auto& [n, l] : tcpFronts_) {
        if (n == name) {
            return l->Address().String();
        }
    }
    return {};
}

std::string TestBroker::ReadyLine() const {
    std::string line = "ready listen=" + ListenAddress() + " front=" + FrontAddress();
    for (const auto& [n, l] : tcpFronts_) {
        line += " tcp-front " + n + "=" + l->Address().String();
    }
    return line;
}

std::optional<UpgradeRequest> TestBroker::NextUpgrade(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.WaitFor(lock, timeout, [&] { return !upgrades_.empty(); })) {
        return std::nullopt;
    }
    UpgradeRequest r = std::move(upgrades_.front());
    upgrades_.erase(upgrades_.begin());
    return r;
}

http2::ClientConnPtr TestBroker::WaitTunnel(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.WaitFor(lock, timeout, [&] { return tunnel_ && !tunnel_->Done(); });
    return tunnel_ && !tunnel_->Done() ? tunnel_ : nullptr;
}

bool TestBroker::WaitLog(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.WaitFor(lock, timeout, [&] {
        for (const auto& l : lines_) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    });
}

std::uint64_t TestBroker::PingsAcked() const {
    std::lock_guard lock(mu_);
    return pingsAcked_;
}

void TestBroker::logf(const std::string& line) {
    {
        std::lock_guard lock(mu_);
        lines_.push_back(line);
    }
    cv_.NotifyAll();
    if (cfg_.log) {
        cfg_.log(line);
    } else {
        std::fprintf(stderr, "testbroker: %s\n", line.c_str());
    }
}

void TestBroker::spawn(std::function<void()> fn) { base::Go(tasks_, std::move(fn)); }

bool TestBroker::track(const net::ConnPtr& c) {
    std::lock_guard lock(mu_);
    if (stopped_) {
        return false;
    }
    conns_.insert(c);
    return true;
}

void TestBroker::untrack(const net::ConnPtr& c) {
    std::lock_guard lock(mu_);
    conns_.erase(c);
}

http2::ClientConnPtr TestBroker::currentTunnel() {
    std::lock_guard lock(mu_);
    return tunnel_ && !tunnel_->Done() ? tunnel_ : nullptr;
}

void TestBroker::acceptEach(const net::ListenerPtr& listener,
                            const std::function<void(net::ConnPtr, std::uint64_t)>& serve) {
    while (true) {
        auto c = listener->Accept();
        if (!c.ok()) {
            return;
        }
        std::uint64_t id;
        {
            std::lock_guard lock(mu_);
            id = ++nextId_;
        }
        net::ConnPtr conn = *c;
        if (!track(conn)) {
            conn->Close();
            return;
        }
        spawn([this, conn, id, serve] {
            serve(conn, id);
            conn->Close();
            untrack(conn);
        });
    }
}

void TestBroker::serveTunnel(const net::ConnPtr& raw, std::uint64_t id) {
    logf(base::Sprintf("tunnel %d: connection from %s", id, raw->RemoteAddr().String()));
    net::ConnPtr conn = raw;
    bool clientCert = false;
    if (cfg_.tls) {
        auto tls = net::TlsConn::Server(raw, *cfg_.tls);
        if (!tls.ok()) {
            logf(base::Sprintf("tunnel %d: TLS setup failed: %v", id, tls.error()));
            return;
        }
        raw->SetDeadline(net::DeadlineIn(kHeadTimeout));
        if (base::Error err = (*tls)->Handshake()) {
            logf(base::Sprintf("tunnel %d: TLS handshake failed: %v", id, err));
            return;
        }
        clientCert = (*tls)->ConnectionState().clientCertificateSent;
        conn = *tls;
    }
    auto bc = std::make_shared<BufferedConn>(conn);
    bc->SetDeadline(net::DeadlineIn(kHeadTimeout));
    auto head = ReadRequestHead(*bc);
    if (!head.ok()) {
        logf(base::Sprintf("tunnel %d: no upgrade request: %v", id, head.error()));
        return;
    }
    {
        std::lock_guard lock(mu_);
        upgrades_.push_back(UpgradeRequest{head->method, head->target, head->proto, head->header, clientCert});
    }
    cv_.NotifyAll();
    logf(base::Sprintf("tunnel %d: upgrade request %s %s (Upgrade %q)", id, head->method, head->target,
                       head->header.Get("Upgrade")));

    std::string refusal;
    if (head->method != "GET") {
        refusal = "method must be GET";
    } else if (head->target != "/") {
        refusal = "request target must be /";
    } else if (!EqualFold(head->header.Get("Upgrade"), "h2c-reverse")) {
        refusal = "Upgrade: h2c-reverse expected";
    }
    if (!refusal.empty()) {
        logf(base::Sprintf("tunnel %d: refused: %s", id, refusal));
        writeText(*bc, plainAnswer(400, refusal));
        return;
    }
    for (const char* name : {"Referer", "Origin"}) {
        if (!head->header.Has(name)) {
            logf(base::Sprintf("tunnel %d: upgrade request without %s", id, name));
        }
    }

    // Reads until the connector gives up on this connection.
    auto drain = [&] {
        bc->SetDeadline(net::NoDeadline());
        char buf[4096];
        while (true) {
            auto r = bc->Read(buf, sizeof buf);
            if (r.err) {
                logf(net::IsEOF(r.err) ? base::Sprintf("tunnel %d: closed by the peer", id)
                                       : base::Sprintf("tunnel %d: ended: %v", id, r.err));
                return;
            }
        }
    };
    std::string upgraded = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c-reverse\r\n";
    std::string withURL = upgraded + "video-broker-connection-url: " + cfg_.clientURL + "\r\n\r\n";
    switch (cfg_.misbehave) {
        case Misbehaviour::Silent:
            logf(base::Sprintf("tunnel %d: staying silent", id));
            drain();
            return;
        case Misbehaviour::Status200:
            writeText(*bc, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
            logf(base::Sprintf("tunnel %d: answered 200", id));
            drain();
            return;
        case Misbehaviour::NoClientURL:
            writeText(*bc, upgraded + "\r\n");
            logf(base::Sprintf("tunnel %d: answered 101 without client URL", id));
            drain();
            return;
        case Misbehaviour::SilentAfterUpgrade:
            writeText(*bc, withURL);
            logf(base::Sprintf("tunnel %d: answered 101, then silent", id));
            drain();
            return;
        case Misbehaviour::None:
        case Misbehaviour::DropAfter:
            break;
    }
    bc->SetDeadline(net::NoDeadline());
    if (base::Error err = writeText(*bc, withURL)) {
        logf(base::Sprintf("tunnel %d: writing the answer failed: %v", id, err));
        return;
    }
    auto client = http2::ClientConn::New(bc);
    {
        std::lock_guard lock(mu_);
        if (stopped_) {
            client->Close();
            return;
        }
        tunnel_ = client;
        tunnels_.push_back(client);
    }
    cv_.NotifyAll();
    logf(base::Sprintf("tunnel %d: up, client URL %s", id, cfg_.clientURL));
    spawn([this, client, id] { pingTunnel(client, id); });
    if (cfg_.misbehave == Misbehaviour::DropAfter && !client->WaitDone(cfg_.dropAfter)) {
        logf(base::Sprintf("tunnel %d: dropping", id));
        raw->Close();
    }
    while (!client->WaitDone(std::chrono::hours(1))) {
    }
    base::Error err = client->Err();
    logf(err ? base::Sprintf("tunnel %d: ended: %v", id, err) : base::Sprintf("tunnel %d: ended", id));
    std::lock_guard lock(mu_);
    if (tunnel_ == client) {
        tunnel_.reset();
    }
    std::erase(tunnels_, client);
}

void TestBroker::pingTunnel(const http2::ClientConnPtr& client, std::uint64_t id) {
    while (!client->WaitDone(cfg_.pingInterval)) {
        base::Error err = client->Ping(std::max<base::Duration>(cfg_.pingInterval, std::chrono::seconds(5)));
        if (err) {
            if (!client->Done()) {
                logf(base::Sprintf("tunnel %d: ping failed: %v", id, err));
            }
            continue;
        }
        std::lock_guard lock(mu_);
        ++pingsAcked_;
    }
}

namespace {

// Copies client -> stream on a task of the broker, stream -> client here; the stream's end ends both.
void pipe(const std::shared_ptr<BufferedConn>& client, const http2::ClientStreamPtr& stream,
          const std::function<void(std::function<void()>)>& spawn) {
    spawn([client, stream] {
        if (copyAll(*client, *stream)) {
            stream->Reset(NGHTTP2_CANCEL);
            return;
        }
        stream->CloseWrite();
    });
    copyAll(*stream, *client);
    halfClose(client->Inner());
    client->Close();
    stream->Close();
}

}  // namespace

void TestBroker::serveFront(const net::ConnPtr& conn, std::uint64_t id) {
    auto bc = std::make_shared<BufferedConn>(conn);
    bc->SetDeadline(net::DeadlineIn(kHeadTimeout));
    auto head = ReadRequestHead(*bc);
    if (!head.ok()) {
        logf(base::Sprintf("front %d: bad request: %v", id, head.error()));
        writeText(*bc, plainAnswer(400, "bad request\n"));
        return;
    }
    bc->SetDeadline(net::NoDeadline());
    auto tunnel = currentTunnel();
    if (!tunnel) {
        logf(base::Sprintf("front %d: %s %s: no tunnel", id, head->method, head->target));
        writeText(*bc, plainAnswer(502, "no tunnel\n"));
        return;
    }
    bool websocket =
        HeaderHasToken(head->header, "Upgrade", "websocket") && HeaderHasToken(head->header, "Connection", "upgrade");

    http2::ClientRequest req;
    req.scheme = "https";
    req.authority = head->header.Get("Host").empty() ? FrontAddress() : head->header.Get("Host");
    req.path = head->target;
    for (const auto& [name, values] : head->header) {
        if (!isHopByHop(name)) {
            req.header.raw()[name] = values;
        }
    }
    if (!cfg_.token.empty() && !req.header.Has("Authorization")) {
        req.header.Set("Authorization", "Bearer " + cfg_.token);
    }
    auto body = std::make_shared<RequestBody>(*bc, *head);
    if (websocket) {
        req.method = "CONNECT";
        req.protocol = "websocket";
        req.header.Del("Content-Length");
    } else {
        if (body->HeadError()) {
            writeText(*bc, plainAnswer(400, body->HeadError().Text() + "\n"));
            return;
        }
        req.method = head->method;
        req.endStream = body->Empty();
    }
    auto stream = tunnel->Open(req);
    if (!stream.ok()) {
        logf(base::Sprintf("front %d: %s %s: opening the stream failed: %v", id, req.method, req.path, stream.error()));
        writeText(*bc, plainAnswer(502, "tunnel stream failed\n"));
        return;
    }
    http2::ClientStreamPtr st = *stream;
    logf(base::Sprintf("front %d: %s %s%s -> stream %d", id, req.method, req.path,
                       websocket ? std::string(" (websocket)") : std::string(), st->StreamID()));

    if (!websocket && !req.endStream) {
        spawn([bc, body, st] {
            if (copyAll(*body, *st)) {
                st->Reset(NGHTTP2_CANCEL);
                return;
            }
            st->CloseWrite();
        });
    }
    auto resp = st->Response();
    if (!resp.ok()) {
        logf(base::Sprintf("front %d: stream %d: no answer: %v", id, st->StreamID(), resp.error()));
        writeText(*bc, plainAnswer(502, "no answer through the tunnel\n"));
        st->Close();
        return;
    }
    logf(base::Sprintf("front %d: stream %d: status %d", id, st->StreamID(), resp->status));
    if (websocket && resp->status == 200) {
        std::string answer =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            resp->header.Get("Sec-Websocket-Accept") + "\r\n";
        for (const char* name : {"Sec-Websocket-Protocol", "Sec-Websocket-Extensions"}) {
            if (resp->header.Has(name)) {
                answer += std::string(name) + ": " + resp->header.Get(name) + "\r\n";
            }
        }
        answer += "\r\n";
        if (!writeText(*bc, answer)) {
            pipe(bc, st, [this](std::function<void()> fn) { spawn(std::move(fn)); });
        }
        logf(base::Sprintf("front %d: stream %d: websocket ended", id, st->StreamID()));
        return;
    }
    if (!writeText(*bc, answerHead(resp->status, resp->header)) && head->method != "HEAD") {
        if (base::Error err = copyAll(*st, *bc)) {
            logf(base::Sprintf("front %d: stream %d: answer body: %v", id, st->StreamID(), err));
        }
    }
    st->Close();
}

void TestBroker::serveTcpFront(const net::ConnPtr& conn, const std::string& name, std::uint64_t id) {
    auto tunnel = currentTunnel();
    if (!tunnel) {
        logf(base::Sprintf("tcp %d: %s: no tunnel", id, name));
        return;
    }
    http2::ClientRequest req;
    req.method = "CONNECT";
    req.protocol = "connect-tcp";
    req.scheme = "https";
    req.authority = conn->LocalAddr().String();
    req.path = "/" + name + "/";
    req.header.Set("Connection", "connect-tcp");
    if (!cfg_.token.empty()) {
        req.header.Set("Authorization", "Bearer " + cfg_.token);
    }
    auto stream = tunnel->Open(req);
    if (!stream.ok()) {
        logf(base::Sprintf("tcp %d: %s: opening the stream failed: %v", id, name, stream.error()));
        return;
    }
    http2::ClientStreamPtr st = *stream;
    auto resp = st->Response();
    if (!resp.ok() || resp->status != 200) {
        logf(resp.ok() ? base::Sprintf("tcp %d: %s: stream %d: status %d", id, name, st->StreamID(), resp->status)
                       : base::Sprintf("tcp %d: %s: stream %d: no answer: %v", id, name, st->StreamID(), resp.error()));
        st->Close();
        return;
    }
    logf(base::Sprintf("tcp %d: %s -> stream %d", id, name, st->StreamID()));
    pipe(std::make_shared<BufferedConn>(conn), st, [this](std::function<void()> fn) { spawn(std::move(fn)); });
    logf(base::Sprintf("tcp %d: stream %d ended", id, st->StreamID()));
}

base::Result<std::shared_ptr<net::TlsConfig>> ServerTLSFromFiles(const std::string& certFile,
                                                                 const std::string& keyFile,
                                                                 const std::string& clientCAFile) {
    auto cert = readFile(certFile);
    if (!cert.ok()) {
        return cert.error();
    }
    auto key = readFile(keyFile);
    if (!key.ok()) {
        return key.error();
    }
    auto pair = net::LoadX509KeyPair(*cert, *key);
    if (!pair.ok()) {
        return base::Errorf("load %s and %s: %w", certFile, keyFile, pair.error());
    }
    auto cfg = std::make_shared<net::TlsConfig>();
    cfg->certificates.push_back(*pair);
    if (!clientCAFile.empty()) {
        auto ca = readFile(clientCAFile);
        if (!ca.ok()) {
            return ca.error();
        }
        auto pool = std::make_shared<net::CertPool>();
        if (!pool->AppendCertsFromPEM(*ca)) {
            return base::Errorf("no certificate in %s", clientCAFile);
        }
        cfg->clientCAs = pool;
        cfg->clientAuth = net::ClientAuthType::RequireAndVerifyClientCert;
    }
    return cfg;
}

base::Error ParseMisbehaviour(const std::string& text, Config& cfg) {
    if (text == "status200") {
        cfg.misbehave = Misbehaviour::Status200;
    } else if (text == "no-client-url") {
        cfg.misbehave = Misbehaviour::NoClientURL;
    } else if (text == "silent") {
        cfg.misbehave = Misbehaviour::Silent;
    } else if (text == "silent-after-upgrade") {
        cfg.misbehave = Misbehaviour::SilentAfterUpgrade;
    } else if (text.rfind("drop-after=", 0) == 0) {
        std::string secs = text.substr(11);
        char* end = nullptr;
        double v = std::strtod(secs.c_str(), &end);
        if (secs.empty() || end == nullptr || *end != '\0' || v < 0) {
            return base::Errorf("invalid drop-after value %q", secs);
        }
        cfg.misbehave = Misbehaviour::DropAfter;
        cfg.dropAfter = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(v));
    } else {
        return base::Errorf("unknown misbehaviour %q", text);
    }
    return {};
}

}  // namespace kelvane::testbroker
