#include "net/tls_conn.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <future>
#include <numeric>
#include <string>
#include <thread>

#include "net/errors.h"
#include "net/memory_conn.h"
#include "net/tcp_conn.h"
#include "net/testing/certs.h"
#include "net/testing/fd_count.h"

namespace kelvane::net {
namespace {

using namespace std::chrono_literals;
using testing::KeyKind;

constexpr auto kEventWait = 10s;

// One root and leaves shared by the tests (RSA generation is slow).
struct Material {
    testing::TestCA ca;
    testing::TestCA otherCa{"Other Root"};
    testing::Issued server = ca.IssueLocalServer();
    testing::Issued clientEc = ca.IssueClient("client-ec", KeyKind::EcdsaP256);
    testing::Issued clientRsa = ca.IssueClient("client-rsa", KeyKind::Rsa2048);
};

Material& material() {
    static Material m;
    return m;
}

TlsConfig serverConfig() {
    TlsConfig cfg;
    cfg.certificates = {material().server.AsCertificate()};
    return cfg;
}

TlsConfig clientConfig(std::string name = "localhost") {
    TlsConfig cfg;
    cfg.serverName = std::move(name);
    cfg.rootCAs = material().ca.Pool();
    return cfg;
}

struct Handshaken {
    TlsConnPtr client, server;
    base::Error clientErr, serverErr;
    ListenerPtr listener;
    void CloseAll() {
        if (client) {
            client->Close();
        }
        if (server) {
            server->Close();
        }
        if (listener) {
            listener->Close();
        }
    }
};

// Runs both handshakes over a loopback TCP connection (or an in-memory pair) and reports both results.
Handshaken handshake(const TlsConfig& clientCfg, const TlsConfig& serverCfg, bool overTcp = true) {
    Handshaken h;
    ConnPtr a, b;
    if (overTcp) {
        auto ln = ListenTCP("127.0.0.1:0");
        EXPECT_TRUE(ln.ok());
        h.listener = *ln;
        auto acc = std::async(std::launch::async, [l = *ln] { return l->Accept(); });
        auto c = DialTCP((*ln)->Address().address, 5s);
        EXPECT_TRUE(c.ok()) << c.error().Text();
        a = *c;
        b = *acc.get();
    } else {
        auto [x, y] = NewMemoryConnPair();
        a = x;
        b = y;
    }
    auto s = TlsConn::Server(b, serverCfg);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    h.server = *s;
    auto srv = std::async(std::launch::async, [&h] { return h.server->Handshake(); });
    auto c = TlsConn::Client(a, clientCfg);
    if (!c.ok()) {
        h.clientErr = c.error();
        b->Close();
        h.serverErr = srv.get();
        return h;
    }
    h.client = *c;
    h.clientErr = h.client->Handshake();
    if (h.clientErr) {
        h.client->Close();  // lets the server's handshake end too
    }
    EXPECT_EQ(srv.wait_for(kEventWait), std::future_status::ready);
    h.serverErr = srv.get();
    if (h.serverErr && !h.clientErr) {
        // The client learns of a refusal by the server on its first read.
        char c1;
        h.clientErr = h.client->Read(&c1, 1).err;
    }
    return h;
}

TEST(TlsConn, HandshakeAgreesOnVersionProtocolAndName) {
    for (std::uint16_t version : {kTLS12, kTLS13}) {
        auto cc = clientConfig();
        cc.maxVersion = version;
        cc.nextProtos = {"h2", "http/1.1"};
        auto sc = serverConfig();
        sc.nextProtos = {"http/1.1"};
        auto h = handshake(cc, sc);
        ASSERT_FALSE(h.clientErr) << TlsVersionName(version) << ": " << h.clientErr.Text();
        ASSERT_FALSE(h.serverErr) << h.serverErr.Text();
        const auto cs = h.client->ConnectionState();
        EXPECT_TRUE(cs.handshakeComplete);
        EXPECT_EQ(cs.version, version);
        EXPECT_EQ(cs.negotiatedProtocol, "http/1.1");
        ASSERT_FALSE(cs.peerCertificates.empty());
        EXPECT_EQ(CertificateDER(cs.peerCertificates[0].get()), CertificateDER(material().server.cert.get()));
        EXPECT_EQ(h.server->ConnectionState().serverName, "localhost");

        ASSERT_FALSE(WriteAll(*h.client, "ping").err);
        char buf[4];
        ASSERT_FALSE(ReadFull(*h.server, buf, 4).err);
        EXPECT_EQ(std::string(buf, 4), "ping");
        // Close sends close_notify: the peer reads a clean end of stream.
        ASSERT_FALSE(h.server->Close());
        EXPECT_EQ(h.client->Read(buf, sizeof buf).err, ErrEOF);
        h.CloseAll();
    }
}

TEST(TlsConn, ConcurrentReadAndWriteOnOneConnectionStayIntact) {
    auto h = handshake(clientConfig(), serverConfig());
    ASSERT_FALSE(h.clientErr) << h.clientErr.Text();
    constexpr std::size_t kTotal = 16 << 20;
    auto pattern = [](std::size_t i, int seed) { return static_cast<char>((i * 131 + seed) & 0xff); };
    auto writer = [&](Conn& c, int seed) {
        std::vector<char> buf(48 * 1024 + 7);  // not a multiple of the record size
        for (std::size_t off = 0; off < kTotal;) {
            const std::size_t n = std::min(buf.size(), kTotal - off);
            for (std::size_t i = 0; i < n; ++i) {
                buf[i] = pattern(off + i, seed);
            }
            auto r = WriteAll(c, buf.data(), n);
            if (r.err) {
                return r.err;
            }
            off += n;
        }
        return base::Error();
    };
    auto reader = [&](Conn& c, int seed) -> base::Error {
        std::vector<char> buf(std::size_t{37} * 1024);
        for (std::size_t off = 0; off < kTotal;) {
            auto r = c.Read(buf.data(), std::min(buf.size(), kTotal - off));
            if (r.err) {
                return r.err;
            }
            for (std::size_t i = 0; i < r.n; ++i) {
                if (buf[i] != pattern(off + i, seed)) {
                    return base::Error::New("corrupt byte at " + std::to_string(off + i));
                }
            }
            off += r.n;
        }
        return {};
    };
    // Each side reads and writes at the same time, on two tasks.
    auto cw = std::async(std::launch::async, [&] { return writer(*h.client, 1); });
    auto cr = std::async(std::launch::async, [&] { return reader(*h.client, 2); });
    auto sw = std::async(std::launch::async, [&] { return writer(*h.server, 2); });
    auto sr = std::async(std::launch::async, [&] { return reader(*h.server, 1); });
    for (auto* f : {&cw, &cr, &sw, &sr}) {
        ASSERT_EQ(f->wait_for(60s), std::future_status::ready);
        auto err = f->get();
        EXPECT_FALSE(err) << err.Text();
    }
    h.CloseAll();
}

TEST(TlsConn, RefusesUnknownRootAndWrongName) {
    struct Case {
        const char* what;
        TlsConfig cfg;
        std::string want;
    };
    auto unknownRoot = clientConfig();
    unknownRoot.rootCAs = material().otherCa.Pool();
    const Case cases[] = {
        {"unknown root", unknownRoot,
         "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
        {"wrong name", clientConfig("wrong.example"),
         "tls: failed to verify certificate: x509: certificate is valid for localhost, 127.0.0.1, ::1, not "
         "wrong.example"},
        {"wrong address", clientConfig("127.0.0.2"),
         "tls: failed to verify certificate: x509: certificate is valid for localhost, 127.0.0.1, ::1, not "
         "127.0.0.2"},
    };
    for (const auto& c : cases) {
        auto h = handshake(c.cfg, serverConfig());
        ASSERT_TRUE(h.clientErr) << c.what;
        EXPECT_EQ(h.clientErr.Text(), c.want) << c.what;
        EXPECT_NE(base::As<CertificateVerificationError>(h.clientErr), nullptr) << c.what;
        EXPECT_TRUE(h.serverErr) << c.what;  // the client's alert ends the server's handshake
        h.CloseAll();
    }
    // An address the certificate names is accepted.
    auto h = handshake(clientConfig("127.0.0.1"), serverConfig());
    EXPECT_FALSE(h.clientErr) << h.clientErr.Text();
    h.CloseAll();
}

TEST(TlsConn, NoNameAndNoSkipIsRefusedBeforeAnyByteIsSent) {
    auto [a, b] = NewMemoryConnPair();
    auto c = TlsConn::Client(a, clientConfig(""));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Text(), "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
}

TEST(TlsConn, PeerCheckHookSeesTheChainAndCanRefuse) {
    auto cfg = clientConfig("any");
    cfg.insecureSkipVerify = true;  // a target with a certificate of its own making
    std::vector<std::string> seen;
    cfg.verifyPeer = [&](const std::vector<std::string>& raw, const std::vector<X509Ptr>& verified) {
        seen = raw;
        EXPECT_TRUE(verified.empty());
        return base::Error();
    };
    auto ok = handshake(cfg, serverConfig(), false);
    ASSERT_FALSE(ok.clientErr) << ok.clientErr.Text();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0], CertificateDER(material().server.cert.get()));
    ok.CloseAll();

    cfg.verifyPeer = [](const std::vector<std::string>&, const std::vector<X509Ptr>&) {
        return base::Error::New("pinned certificate mismatch");
    };
    auto refused = handshake(cfg, serverConfig(), false);
    ASSERT_TRUE(refused.clientErr);
    EXPECT_EQ(refused.clientErr.Text(), "pinned certificate mismatch");
    refused.CloseAll();

    // With verification on, the hook also gets the verified chain up to the root.
    auto verifying = clientConfig();
    std::size_t chainLen = 0;
    verifying.verifyPeer = [&](const std::vector<std::string>&, const std::vector<X509Ptr>& verified) {
        chainLen = verified.size();
        return base::Error();
    };
    auto v = handshake(verifying, serverConfig(), false);
    ASSERT_FALSE(v.clientErr) << v.clientErr.Text();
    EXPECT_EQ(chainLen, 2U);
    v.CloseAll();
}

TlsConfig requireClientCert() {
    auto sc = serverConfig();
    sc.clientAuth = ClientAuthType::RequireAndVerifyClientCert;
    sc.clientCAs = material().ca.Pool();
    return sc;
}

TEST(TlsConn, SignerBackedClientCertificate) {
    struct Case {
        const char* what;
        const testing::Issued* leaf;
        std::uint16_t version;
        const char* schemes;
        SignPadding padding;
        int salt;
        bool rawEcdsa;
    };
    const auto& m = material();
    const Case cases[] = {
        {"RSA PKCS1 TLS1.2", &m.clientRsa, kTLS12, "rsa_pkcs1_sha256", SignPadding::Pkcs1, 0, false},
        {"RSA PSS TLS1.2", &m.clientRsa, kTLS12, "rsa_pss_rsae_sha256", SignPadding::Pss, 32, false},
        {"RSA PSS TLS1.3", &m.clientRsa, kTLS13, "rsa_pss_rsae_sha384", SignPadding::Pss, 48, false},
        {"ECDSA TLS1.2", &m.clientEc, kTLS12, "ecdsa_secp256r1_sha256", SignPadding::None, 0, false},
        {"ECDSA TLS1.3", &m.clientEc, kTLS13, "ecdsa_secp256r1_sha256", SignPadding::None, 0, false},
        {"ECDSA TLS1.3 r||s", &m.clientEc, kTLS13, "ecdsa_secp256r1_sha256", SignPadding::None, 0, true},
    };
    for (const auto& c : cases) {
        auto signer = std::make_shared<testing::LocalSigner>(c.leaf->key, c.rawEcdsa);
        auto key = NewSignerKey(signer);
        ASSERT_TRUE(key.ok()) << c.what << ": " << key.error().Text();
        auto cc = clientConfig();
        cc.minVersion = c.version;
        cc.maxVersion = c.version;
        cc.clientSigAlgs = c.schemes;
        cc.certificates = {Certificate{{c.leaf->cert}, *key}};
        auto h = handshake(cc, requireClientCert());
        ASSERT_FALSE(h.clientErr) << c.what << ": " << h.clientErr.Text();
        ASSERT_FALSE(h.serverErr) << c.what << ": " << h.serverErr.Text();
        const auto ss = h.server->ConnectionState();
        EXPECT_TRUE(ss.clientCertificateSent) << c.what;
        ASSERT_FALSE(ss.peerCertificates.empty());
        EXPECT_EQ(CertificateDER(ss.peerCertificates[0].get()), CertificateDER(c.leaf->cert.get())) << c.what;
        EXPECT_EQ(signer->Calls(), 1) << c.what;
        const auto opts = signer->LastOptions();
        EXPECT_EQ(opts.padding, c.padding) << c.what;
        EXPECT_EQ(opts.saltLength, c.salt) << c.what;
        EXPECT_EQ(opts.hash, c.salt == 48 ? "SHA384" : "SHA256") << c.what;
        // Data flows after the signed handshake.
        ASSERT_FALSE(WriteAll(*h.client, "x").err);
        char b;
        EXPECT_FALSE(ReadFull(*h.server, &b, 1).err) << c.what;
        h.CloseAll();
    }
}

// A key store's r‖s answer whose first byte is 0x30 (as r's is in one signature of 256) is still r‖s, not DER.
TEST(TlsConn, RawEcdsaSignatureThatBeginsLikeDerIsStillRaw) {
    class beginsWith30 : public Signer {
      public:
        explicit beginsWith30(PKeyPtr key) : inner_(std::move(key), true) {}
        [[nodiscard]] PKeyPtr Public() const override { return inner_.Public(); }
        base::Result<std::string> Sign(std::string_view digest, const SignOptions& opts) override {
            for (int i = 0; i < 100000; ++i) {
                auto s = inner_.Sign(digest, opts);
                if (!s.ok() || (!s->empty() && static_cast<unsigned char>((*s)[0]) == 0x30)) {
                    return s;
                }
            }
            return base::Error::New("no r beginning with 0x30");
        }

      private:
        testing::LocalSigner inner_;
    };
    const auto& m = material();
    auto key = NewSignerKey(std::make_shared<beginsWith30>(m.clientEc.key));
    ASSERT_TRUE(key.ok());
    auto cc = clientConfig();
    cc.minVersion = kTLS13;
    cc.clientSigAlgs = "ecdsa_secp256r1_sha256";
    cc.certificates = {Certificate{{m.clientEc.cert}, *key}};
    auto h = handshake(cc, requireClientCert());
    ASSERT_FALSE(h.clientErr) << h.clientErr.Text();
    ASSERT_FALSE(h.serverErr) << h.serverErr.Text();
    EXPECT_TRUE(h.server->ConnectionState().clientCertificateSent);
    h.CloseAll();
}

TEST(TlsConn, SignerKeyNeverExportsAndSignerFailureFailsTheHandshake) {
    auto key = NewSignerKey(std::make_shared<testing::LocalSigner>(material().clientEc.key));
    ASSERT_TRUE(key.ok());
    BIO* bio = BIO_new(BIO_s_mem());
    EXPECT_NE(PEM_write_bio_PrivateKey(bio, key->get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    BIO_free(bio);

    struct FailingSigner : Signer {
        PKeyPtr pub;
        [[nodiscard]] PKeyPtr Public() const override { return pub; }
        base::Result<std::string> Sign(std::string_view, const SignOptions&) override {
            return base::Error::New("key store locked");
        }
    };
    auto failing = std::make_shared<FailingSigner>();
    failing->pub = testing::LocalSigner(material().clientEc.key).Public();
    auto bad = NewSignerKey(failing);
    ASSERT_TRUE(bad.ok());
    auto cc = clientConfig();
    cc.certificates = {Certificate{{material().clientEc.cert}, *bad}};
    auto h = handshake(cc, requireClientCert());
    ASSERT_TRUE(h.clientErr);
    EXPECT_NE(h.clientErr.Text().find("signer: key store locked"), std::string::npos) << h.clientErr.Text();
    h.CloseAll();
}

TEST(TlsConn, NoAllowedSchemeFitsTheKeyFailsTheHandshakeClearly) {
    // An RSA key under TLS 1.3 with only PKCS #1 v1.5 allowed: TLS 1.3 forbids that scheme for handshake
    // signatures, so OpenSSL would send no certificate and report success.
    auto cc = clientConfig();
    cc.minVersion = kTLS13;
    cc.clientSigAlgs = "rsa_pkcs1_sha256";
    cc.certificates = {material().clientRsa.AsCertificate()};
    auto sc = serverConfig();
    sc.clientAuth = ClientAuthType::RequestClientCert;  // the server would accept the session without one
    auto h = handshake(cc, sc);
    ASSERT_TRUE(h.clientErr);
    EXPECT_EQ(h.clientErr.Text(),
              "tls: the server asked for a client certificate, but none of the allowed signature schemes "
              "(rsa_pkcs1_sha256) fits its key, so no certificate was sent");
    h.CloseAll();

    // The same restriction under TLS 1.2, where the scheme is allowed, works.
    cc.minVersion = kTLS12;
    cc.maxVersion = kTLS12;
    auto ok = handshake(cc, sc);
    EXPECT_FALSE(ok.clientErr) << ok.clientErr.Text();
    EXPECT_TRUE(ok.server && ok.server->ConnectionState().clientCertificateSent);
    ok.CloseAll();
}

TEST(TlsConn, HandshakeFailsAtItsDeadlineOnASilentPeer) {
    auto [a, b] = NewMemoryConnPair();
    auto cc = clientConfig();
    cc.handshakeTimeout = 100ms;
    auto c = TlsConn::Client(a, cc);
    ASSERT_TRUE(c.ok());
    auto err = (*c)->Handshake();
    EXPECT_TRUE(IsTimeout(err)) << err.Text();
    EXPECT_EQ(err.Text().rfind("tls: handshake: ", 0), 0U) << err.Text();
}

TEST(TlsConn, CloseFromAnotherTaskEndsABlockedRead) {
    auto h = handshake(clientConfig(), serverConfig());
    ASSERT_FALSE(h.clientErr);
    auto reader = std::async(std::launch::async, [&] {
        char buf[16];
        return h.client->Read(buf, sizeof buf);
    });
    ASSERT_EQ(reader.wait_for(50ms), std::future_status::timeout);
    ASSERT_FALSE(h.client->Close());
    ASSERT_EQ(reader.wait_for(kEventWait), std::future_status::ready);
    EXPECT_TRUE(IsClosed(reader.get().err));
    h.CloseAll();
}

TEST(TlsConn, ReadDeadlineOnASilentPeerIsATimeout) {
    auto h = handshake(clientConfig(), serverConfig());
    ASSERT_FALSE(h.clientErr);
    ASSERT_FALSE(h.client->SetReadDeadline(DeadlineIn(50ms)));
    char buf[4];
    EXPECT_TRUE(IsTimeout(h.client->Read(buf, sizeof buf).err));
    h.CloseAll();
}

TEST(TlsConn, SurvivesOneByteDeliveryAndReportsInjectedFaults) {
    auto [a, b] = NewMemoryConnPair();
    a->SetOneByteReads(true);
    b->SetOneByteReads(true);
    auto s = TlsConn::Server(b, serverConfig());
    auto c = TlsConn::Client(a, clientConfig());
    ASSERT_TRUE(s.ok() && c.ok());
    auto srv = std::async(std::launch::async, [&] { return (*s)->Handshake(); });
    ASSERT_FALSE((*c)->Handshake());
    ASSERT_FALSE(srv.get());
    ASSERT_FALSE(WriteAll(**c, "hello world").err);
    char buf[11];
    ASSERT_FALSE(ReadFull(**s, buf, sizeof buf).err);
    EXPECT_EQ(std::string(buf, sizeof buf), "hello world");

    // A failing inner write is reported, and the stream stays failed.
    a->FailNthWrite(1);
    auto w = (*c)->Write("x", 1);
    EXPECT_NE(w.err.Text().find("connection reset by peer"), std::string::npos) << w.err.Text();
    EXPECT_TRUE((*c)->Write("y", 1).err);

    // The peer's end of stream without close_notify in the middle of a record is an unexpected end.
    auto [x, y] = NewMemoryConnPair();
    auto cs = TlsConn::Server(y, serverConfig());
    auto cc = TlsConn::Client(x, clientConfig());
    auto srv2 = std::async(std::launch::async, [&] { return (*cs)->Handshake(); });
    ASSERT_FALSE((*cc)->Handshake());
    ASSERT_FALSE(srv2.get());
    // Write a record header that promises more than follows, straight onto the inner connection.
    ASSERT_FALSE(WriteAll(*y, std::string("\x17\x03\x03\x00\x40xx", 7)).err);
    y->CloseWrite();
    char c1;
    EXPECT_EQ((*cc)->Read(&c1, 1).err, ErrUnexpectedEOF);
}

TEST(TlsConn, HalfCloseLetsThePeerAnswerAfterItsEndOfStream) {
    auto readToEOF = [](Conn& c) {
        std::string got;
        char buf[64];
        for (;;) {
            auto r = c.Read(buf, sizeof buf);
            got.append(buf, r.n);
            if (r.err) {
                EXPECT_TRUE(IsEOF(r.err)) << r.err.Text();
                return got;
            }
        }
    };
    for (std::uint16_t version : {kTLS12, kTLS13}) {
        auto cc = clientConfig();
        cc.maxVersion = version;
        auto h = handshake(cc, serverConfig());
        ASSERT_FALSE(h.clientErr) << h.clientErr.Text();
        ASSERT_FALSE(h.serverErr) << h.serverErr.Text();
        ASSERT_FALSE(WriteAll(*h.client, std::string("question")).err);
        ASSERT_FALSE(h.client->CloseWrite());
        EXPECT_EQ(readToEOF(*h.server), "question");
        ASSERT_FALSE(WriteAll(*h.server, std::string("answer")).err);
        ASSERT_FALSE(h.server->CloseWrite());
        EXPECT_EQ(readToEOF(*h.client), "answer") << TlsVersionName(version);
        h.CloseAll();
    }
}

TEST(TlsConn, NoDescriptorLeaks) {
    const std::size_t before = testing::OpenFdCount();
    for (int i = 0; i < 5; ++i) {
        auto h = handshake(clientConfig(), serverConfig());
        ASSERT_FALSE(h.clientErr);
        h.CloseAll();
        auto bad = handshake(clientConfig("wrong.example"), serverConfig());
        ASSERT_TRUE(bad.clientErr);
        bad.CloseAll();
    }
    EXPECT_LE(testing::WaitFdCountAtMost(before), before);
}

TEST(TlsConn, DialTLSUsesTheHostAsName) {
    auto ln = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln.ok());
    auto srv = std::async(std::launch::async, [l = *ln] {
        auto c = l->Accept();
        auto s = TlsConn::Server(*c, serverConfig());
        auto err = (*s)->Handshake();
        char b;
        (*s)->Read(&b, 1);
        return err;
    });
    TlsConfig cfg;
    cfg.rootCAs = material().ca.Pool();
    auto c = DialTLS((*ln)->Address().address, cfg, 5s);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    EXPECT_EQ((*c)->ConnectionState().serverName, "127.0.0.1");
    (*c)->Close();
    EXPECT_FALSE(srv.get());
    (*ln)->Close();
}

}  // namespace
}  // namespace kelvane::net
