#include "net/http1/fetch.h"

#include <gtest/gtest.h>

#include "base/task.h"
#include "net/errors.h"
#include "net/tcp_conn.h"
#include "net/testing/certs.h"
#include "net/tls_conn.h"

namespace kelvane::http1 {
namespace {

using namespace std::chrono_literals;

// An https peer on loopback: answers each request with a fixed document, or stays silent.
class TlsPeer {
  public:
    TlsPeer(const kelvane::testing::Issued& leaf, bool answer) {
        l_ = *net::ListenTCP("127.0.0.1:0");
        net::TlsConfig cfg;
        cfg.certificates.push_back(leaf.AsCertificate());
        base::Go(wg_, [this, cfg, answer] {
            for (;;) {
                auto c = l_->Accept();
                if (!c.ok()) {
                    return;
                }
                auto t = net::TlsConn::Server(*c, cfg);
                if (!t.ok() || (*t)->Handshake()) {
                    (*c)->Close();
                    continue;
                }
                std::string in;
                char buf[4096];
                while (in.find("\r\n\r\n") == std::string::npos) {
                    auto r = (*t)->Read(buf, sizeof buf);
                    in.append(buf, r.n);
                    if (r.err) {
                        break;
                    }
                }
                {
                    std::lock_guard lock(mu_);
                    last_ = in;
                }
                if (answer) {
                    net::WriteAll(**t, std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                                   "Content-Length: 11\r\n\r\n{\"keys\":[]}"));
                    (*t)->Close();
                } else {
                    held_.push_back(*t);
                }
            }
        });
    }
    ~TlsPeer() {
        l_->Close();
        wg_.Wait();
        for (auto& c : held_) {
            c->Close();
        }
    }
    [[nodiscard]] std::string Port() const {
        std::string a = l_->Address().String();
        return a.substr(a.rfind(':') + 1);
    }
    std::string Last() {
        std::lock_guard lock(mu_);
        return last_;
    }

  private:
    std::mutex mu_;
    std::string last_;
    net::ListenerPtr l_;
    base::WaitGroup wg_;
    std::vector<net::ConnPtr> held_;
};

base::Url url(const std::string& text) { return *base::Url::Parse(text); }

TEST(FetchTest, VerifiesAgainstSystemRootsPlusTheCallersOwn) {
    kelvane::testing::TestCA ca;
    TlsPeer peer(ca.IssueLocalServer(), true);
    FetchOptions opts;
    opts.extraRoots = {ca.Root().cert};
    auto r = Fetch("GET", url("https://localhost:" + peer.Port() + "/certs?x=1"), {}, "", opts);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"keys\":[]}");
    EXPECT_EQ(peer.Last().rfind("GET /certs?x=1 HTTP/1.1\r\n", 0), 0u) << peer.Last();

    // Unknown root, and a certificate for another name: both refused.
    auto unknown = Fetch("GET", url("https://localhost:" + peer.Port() + "/"), {}, "", {});
    ASSERT_FALSE(unknown.ok());
    EXPECT_NE(base::As<net::CertificateVerificationError>(unknown.error()), nullptr) << unknown.error().Text();

    kelvane::testing::CertSpec other;
    other.commonName = "other.example";
    other.dnsNames = {"other.example"};
    TlsPeer wrongName(ca.Issue(other), true);
    auto mismatch = Fetch("GET", url("https://localhost:" + wrongName.Port() + "/"), {}, "", opts);
    ASSERT_FALSE(mismatch.ok());
    EXPECT_NE(base::As<net::CertificateVerificationError>(mismatch.error()), nullptr) << mismatch.error().Text();
}

TEST(FetchTest, WholeExchangeTimeOut) {
    kelvane::testing::TestCA ca;
    TlsPeer silent(ca.IssueLocalServer(), false);
    FetchOptions opts;
    opts.extraRoots = {ca.Root().cert};
    opts.timeout = 200ms;
    auto r = Fetch("GET", url("https://localhost:" + silent.Port() + "/"), {}, "", opts);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(net::IsTimeout(r.error())) << r.error().Text();
}

TEST(FetchTest, UsesTheGivenDialFunction) {
    kelvane::testing::TestCA ca;
    TlsPeer peer(ca.IssueLocalServer(), true);
    int dials = 0;
    FetchOptions opts;
    opts.extraRoots = {ca.Root().cert};
    opts.dial = [&](base::Url* target, const std::shared_ptr<const net::TlsConfig>& tls) -> base::Result<net::ConnPtr> {
        ++dials;
        EXPECT_TRUE(tls && tls->serverName == "localhost" && !tls->insecureSkipVerify);
        auto c = net::DialTCP(target->Host(), 5s);
        auto t = net::TlsConn::Client(*c, *tls);
        if (base::Error e = (*t)->Handshake(); e) {
            return e;
        }
        return net::ConnPtr(*t);
    };
    auto r = Fetch("GET", url("https://localhost:" + peer.Port() + "/"), {}, "", opts);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(dials, 1);
}

}  // namespace
}  // namespace kelvane::http1
