#include "tools/testrealm/test_realm.h"

#include <fstream>

#include "base/sprintf.h"
#include "net/testing/certs.h"
#include "net/tls_conn.h"
#include "tools/testbroker/http1_front.h"

namespace kelvane::testrealm {

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(10);
constexpr std::size_t kMaxBody = std::size_t{64} * 1024;

std::string answer(int status, std::string_view reason, std::string_view type, std::string_view body) {
    return base::Sprintf("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n",
                         status, std::string(reason), std::string(type), static_cast<int>(body.size())) +
           std::string(body);
}

std::string jsonAnswer(int status, std::string_view reason, std::string_view body) {
    return answer(status, reason, "application/json", body);
}

std::map<std::string, SigningKey> generation(int gen) {
    std::map<std::string, SigningKey> keys;
    for (const auto& alg : Algorithms()) {
        keys.emplace(alg, GenerateSigningKey(alg, alg + "-" + std::to_string(gen)));
    }
    return keys;
}

}  // namespace

base::Result<Mode> ParseMode(std::string_view text) {
    static const std::map<std::string, Mode, std::less<>> modes = {
        {"normal", Mode::Normal}, {"html", Mode::Html},
        {"404", Mode::NotFound},  {"no-auth-endpoint", Mode::NoAuthEndpoint},
        {"silent", Mode::Silent}, {"keys-500", Mode::KeySetError}};
    auto it = modes.find(text);
    if (it == modes.end()) {
        return base::Error::New("unknown mode " + std::string(text));
    }
    return it->second;
}

base::json::Value StandardClaims(std::int64_t nowUnix, const std::string& sub) {
    auto c = base::json::Value::Object();
    c.SetMember("sub", base::json::Value::String(sub));
    c.SetMember("iat", base::json::Value::Int(nowUnix));
    c.SetMember("exp", base::json::Value::Int(nowUnix + 3600));
    return c;
}

TestRealm::~TestRealm() { Stop(); }

base::Result<std::unique_ptr<TestRealm>> TestRealm::Start(Config cfg) {
    auto r = std::make_unique<TestRealm>(std::move(cfg));
    r->tls_ = std::make_shared<net::TlsConfig>();
    if (r->cfg_.certificates.empty()) {
        testing::TestCA ca("Test Realm Root");
        auto leaf = ca.IssueLocalServer();
        r->tls_->certificates.push_back(leaf.AsCertificate());
        r->caPEM_ = ca.Root().CertPEM();
    } else {
        r->tls_->certificates = r->cfg_.certificates;
        r->caPEM_ = r->cfg_.caPEM;
    }
    if (!r->cfg_.caFile.empty()) {
        std::ofstream out(r->cfg_.caFile, std::ios::trunc);
        out << r->caPEM_;
        if (!out.good()) {
            return base::Error::New("cannot write " + r->cfg_.caFile);
        }
    }
    r->keys_ = generation(1);
    r->mode_ = r->cfg_.mode;
    auto l = net::ListenTCP(r->cfg_.listen);
    if (!l.ok()) {
        return base::Errorf("listen %s: %w", r->cfg_.listen, l.error());
    }
    r->listener_ = *l;
    TestRealm* self = r.get();
    base::Go(self->tasks_, [self] {
        for (;;) {
            auto c = self->listener_->Accept();
            if (!c.ok()) {
                return;
            }
            net::ConnPtr conn = *c;
            {
                std::lock_guard lock(self->mu_);
                if (self->stopped_) {
                    conn->Close();
                    return;
                }
                self->conns_.insert(conn);
            }
            base::Go(self->tasks_, [self, conn] {
                self->serve(conn);
                conn->Close();
                std::lock_guard lock(self->mu_);
                self->conns_.erase(conn);
            });
        }
    });
    return r;
}

std::string TestRealm::Url() const { return "https://" + listener_->Address().String(); }

std::vector<net::X509Ptr> TestRealm::Roots() const {
    auto certs = net::ParseCertificatesPEM(caPEM_);
    return certs.ok() ? *certs : std::vector<net::X509Ptr>{};
}

SigningKey TestRealm::Key(const std::string& alg) const {
    std::lock_guard lock(mu_);
    return keys_.at(alg);
}

std::string TestRealm::Mint(const std::string& alg, const base::json::Value& claims) const {
    SigningKey k = Key(alg);
    return k.Sign(StandardHeader(k), claims.Dump());
}

void TestRealm::Rotate() {
    int next = 0;
    {
        std::lock_guard lock(mu_);
        next = generation_ + 1;
    }
    auto keys = generation(next);  // slow (RSA), so outside the lock
    std::lock_guard lock(mu_);
    keys_ = std::move(keys);
    generation_ = next;
}

int TestRealm::Generation() const {
    std::lock_guard lock(mu_);
    return generation_;
}

void TestRealm::SetMode(Mode m) {
    std::lock_guard lock(mu_);
    mode_ = m;
}

std::string TestRealm::keySet() const {
    std::lock_guard lock(mu_);
    std::string out = R"({"keys":[)";
    bool first = true;
    for (const auto& [alg, k] : keys_) {
        out += (first ? "" : ",") + k.PublicJwk().Dump();
        first = false;
    }
    for (const auto& extra : cfg_.extraKeys) {
        out += (first ? "" : ",") + extra;
        first = false;
    }
    return out + "]}";
}

std::string TestRealm::discovery() const {
    Mode m;
    {
        std::lock_guard lock(mu_);
        m = mode_;
    }
    auto doc = base::json::Value::Object();
    doc.SetMember("issuer", base::json::Value::String(Url()));
    if (m != Mode::NoAuthEndpoint) {
        doc.SetMember("authorization_endpoint", base::json::Value::String(Url() + "/auth"));
    }
    doc.SetMember("token_endpoint", base::json::Value::String(Url() + "/token"));
    doc.SetMember("jwks_uri", base::json::Value::String(JwksUrl()));
    return doc.Dump();
}

void TestRealm::serve(const net::ConnPtr& raw) {
    auto tls = net::TlsConn::Server(raw, *tls_);
    if (!tls.ok()) {
        return;
    }
    raw->SetDeadline(net::DeadlineIn(kRequestTimeout));
    if ((*tls)->Handshake()) {
        return;
    }
    testbroker::BufferedConn bc(*tls);
    auto head = testbroker::ReadRequestHead(bc);
    if (!head.ok()) {
        return;
    }
    ++requests_;
    testbroker::RequestBody bodyReader(bc, *head);
    std::string body;
    char buf[4096];
    while (!bodyReader.Empty() && body.size() <= kMaxBody) {
        auto r = bodyReader.Read(buf, sizeof(buf));
        body.append(buf, r.n);
        if (r.err) {
            break;
        }
    }
    Mode m;
    {
        std::lock_guard lock(mu_);
        m = mode_;
    }
    std::string path = head->target.substr(0, head->target.find('?'));
    std::string out;
    if (m == Mode::Silent && !path.starts_with("/control/")) {
        // Holds the request until the client gives up or the realm stops (which closes it), however long that is.
        raw->SetDeadline(net::NoDeadline());
        char one;
        (void)bc.Read(&one, 1);
        return;
    }
    if (path.ends_with("/.well-known/openid-configuration") && head->method == "GET") {
        if (m == Mode::Html) {
            out = answer(200, "OK", "text/html", "<!DOCTYPE html><html><body><h1>Welcome</h1></body></html>");
        } else if (m == Mode::NotFound) {
            out = jsonAnswer(404, "Not Found", R"({"error":"Realm does not exist"})");
        } else {
            out = jsonAnswer(200, "OK", discovery());
        }
    } else if (path == "/keys" && head->method == "GET") {
        ++keySetFetches_;
        out = m == Mode::KeySetError ? jsonAnswer(500, "Internal Server Error", R"({"error":"down"})")
                                     : jsonAnswer(200, "OK", keySet());
    } else if (path == "/control/rotate" && head->method == "POST") {
        Rotate();
        out = jsonAnswer(200, "OK", base::Sprintf(R"({"generation":%d})", Generation()));
    } else if (path == "/control/mode" && head->method == "POST") {
        auto mode = ParseMode(body);
        if (mode.ok()) {
            SetMode(*mode);
            out = jsonAnswer(200, "OK", "{}");
        } else {
            out = jsonAnswer(400, "Bad Request", base::json::Quote(mode.error().Text()));
        }
    } else if (path == "/control/mint" && head->method == "POST") {
        // {"alg": "...", "claims": {...}}
        auto req = base::json::Value::Parse(body);
        std::optional<base::json::Node> alg, claims;
        if (req.ok()) {
            alg = req->Root().Find("alg");
            claims = req->Root().Find("claims");
        }
        std::string a = alg ? alg->String() : "RS256";
        bool known = std::find(Algorithms().begin(), Algorithms().end(), a) != Algorithms().end();
        if (!req.ok() || !claims || !claims->IsObject() || !known) {
            out = jsonAnswer(400, "Bad Request", R"({"error":"want {\"alg\": ALG, \"claims\": {...}}"})");
        } else {
            out = answer(200, "OK", "application/jwt", Mint(a, claims->Copy()));
        }
    } else {
        out = jsonAnswer(404, "Not Found", R"({"error":"not found"})");
    }
    (void)bc.Write(out.data(), out.size());
}

void TestRealm::Stop() {
    std::set<net::ConnPtr> conns;
    {
        std::lock_guard lock(mu_);
        if (stopped_) {
            return;
        }
        stopped_ = true;
        conns.swap(conns_);
    }
    if (listener_) {
        listener_->Close();
    }
    for (const auto& c : conns) {
        c->Close();
    }
    tasks_.Wait();
}

}  // namespace kelvane::testrealm
