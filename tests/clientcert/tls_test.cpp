// The client certificate as an operator installs it (file-backed store, key storage provider, registry value)
// presented to the test broker, which requires and verifies it; every handshake signature is made by the
// provider.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "base/testing/files.h"
#include "certtostore/testing/material.h"
#include "internal/clientcert/clientcert.h"
#include "internal/proxy/proxy.h"
#include "internal/transport/broker/broker.h"
#include "net/testing/certs.h"
#include "platform/file_crypto.h"
#include "platform/registry.h"
#include "tools/testbroker/test_broker.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;

// The file-backed platform, counting the signatures it makes.
class CountingCrypto : public platform::FileCrypto {
  public:
    using FileCrypto::FileCrypto;
    platform::SizedStatus NCryptSignHash(platform::Handle key, const platform::SignPadding* padding,
                                         const std::uint8_t* digest, std::uint32_t digestSize, std::uint8_t* out,
                                         std::uint32_t outSize, std::uint32_t flags) override {
        auto r = FileCrypto::NCryptSignHash(key, padding, digest, digestSize, out, outSize, flags);
        if (out != nullptr && r.status == 0) {
            signatures.fetch_add(1);
        }
        return r;
    }
    std::atomic<int> signatures{0};
};

std::shared_ptr<const proxy::ProxyDialer> direct() {
    return std::make_shared<proxy::ProxyDialer>(
        std::vector<proxy::Option>{proxy::WithDiscovery(proxy::NewEnvironmentDiscovery({}))});
}

struct Case {
    const char* what;
    const char* keyKind;
    const char* provider;
    int windowsBuild;
    std::uint16_t tlsVersion;
    /// Empty: the handshake succeeds.
    std::string error;
};

TEST(ClientCertTls, BrokerSeesTheCertificateSignedThroughTheProvider) {
    kelvane::testing::TestCA serverCA("Broker Root");
    const certtostore::testing::Made clientCA = certtostore::testing::MakeCA("Client Issuing CA");
    auto clientCAs = std::make_shared<net::CertPool>();
    clientCAs->AddCert(clientCA.cert);
    auto serverTls = std::make_shared<net::TlsConfig>();
    serverTls->certificates.push_back(serverCA.IssueLocalServer().AsCertificate());
    serverTls->clientAuth = net::ClientAuthType::RequireAndVerifyClientCert;
    serverTls->clientCAs = clientCAs;
    testbroker::Config cfg;
    cfg.tls = serverTls;
    cfg.log = [](const std::string&) {};
    auto broker = testbroker::TestBroker::Start(cfg);
    ASSERT_TRUE(broker.ok()) << broker.error().Text();
    const std::string address = (*broker)->ListenAddress();
    auto endpoint = base::Url::Parse("https://localhost:" + address.substr(address.rfind(':') + 1));
    ASSERT_TRUE(endpoint.ok());

    const Case cases[] = {
        {"RSA 2048, TLS 1.2", "rsa2048", platform::kSoftwareProvider, 17763, net::kTLS12, ""},
        {"RSA 2048 with PSS, TLS 1.3", "rsa2048", platform::kSoftwareProvider, 17763, net::kTLS13, ""},
        {"P-256, TLS 1.2", "p256", platform::kSoftwareProvider, 17763, net::kTLS12, ""},
        {"P-256, TLS 1.3", "p256", platform::kSoftwareProvider, 17763, net::kTLS13, ""},
        {"P-256 on the platform provider, TLS 1.3", "p256", platform::kPlatformProvider, 15063, net::kTLS13, ""},
        {"RSA 2048 on the platform provider, TLS 1.2", "rsa2048", platform::kPlatformProvider, 15063, net::kTLS12, ""},
        {"RSA 2048 without PSS, TLS 1.3", "rsa2048", platform::kPlatformProvider, 15063, net::kTLS13,
         "tls: the server asked for a client certificate, but none of the allowed signature schemes "
         "(rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512) fits its key, so no certificate was sent"},
    };
    for (const auto& c : cases) {
        // The operator's installation: key and certificate in the store, the key's name in the registry.
        kelvane::testing::TempDir root("clientcert-tls");
        auto crypto = std::make_shared<CountingCrypto>(root.Path().string());
        auto registry = std::make_shared<platform::FileRegistry>((root.Path() / "registry").string());
        ASSERT_FALSE(crypto->ConfigurePlatformProvider(platform::kTpmPssSaltSizeHashSize));
        certtostore::testing::CertOpts o;
        o.keyKind = c.keyKind;
        o.subject = {{"CN", "uplink-client"}};
        const auto client = certtostore::testing::MakeCert(o, &clientCA);
        ASSERT_FALSE(crypto->ImportKey(c.provider, "uplink-key", client.KeyPEM())) << c.what;
        ASSERT_TRUE(
            crypto->AddCertificate(clientcert::kLocalMachine, "MY", client.PEM(), c.provider, "uplink-key").ok());
        ASSERT_TRUE(crypto->AddCertificate(clientcert::kLocalMachine, "CA", clientCA.PEM()).ok());
        ASSERT_FALSE(
            registry->SetValue(clientcert::kRegistryKey, clientcert::kRegistryValue, std::string("uplink-key")));
        const std::string versionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
        ASSERT_FALSE(registry->SetValue(versionKey, "CurrentMajorVersionNumber", 10u));
        ASSERT_FALSE(registry->SetValue(versionKey, "CurrentBuild", std::to_string(c.windowsBuild)));
        platform::SetCurrentRegistry(registry);
        certtostore::ResetOSVersionForTesting();

        auto cert = clientcert::ClientCertProvider(registry, crypto).LoadClientCert();
        ASSERT_TRUE(cert.ok()) << c.what << ": " << cert.error().Text();
        // The certificate goes with its issuer from the store's chain.
        ASSERT_EQ(cert->certificate.size(), 2u) << c.what;
        EXPECT_EQ(cert->certificate[1], clientCA.DER()) << c.what;
        model::CertificateInfo trusted;
        trusted.InlineCert = base::Base64Encode(net::CertificateDER(serverCA.Root().cert.get()));
        auto pool = clientcert::TrustedCerts(
            {trusted}, clientcert::CertStoreFactory(clientcert::DefaultProviders, crypto), crypto);
        ASSERT_TRUE(pool.ok()) << pool.error().Text();

        auto tls = std::make_shared<net::TlsConfig>();
        tls->rootCAs = *pool;
        auto own = cert->ToTLS();
        ASSERT_TRUE(own.ok()) << own.error().Text();
        tls->certificates.push_back(*own);
        tls->clientSigAlgs = certtostore::SignatureSchemeNames(cert->supportedSignatureAlgorithms);
        tls->minVersion = c.tlsVersion;
        tls->maxVersion = c.tlsVersion;
        auto tunnel = broker::DialVideoBroker(*endpoint, tls,
                                              {broker::WithProxyDialer(direct()), broker::WithHandshakeTimeout(10s)});
        if (!c.error.empty()) {
            ASSERT_FALSE(tunnel.ok()) << c.what;
            EXPECT_NE(tunnel.error().Text().find(c.error), std::string::npos)
                << c.what << ": " << tunnel.error().Text();
            EXPECT_EQ(crypto->signatures.load(), 0) << c.what;
            continue;
        }
        ASSERT_TRUE(tunnel.ok()) << c.what << ": " << tunnel.error().Text();
        auto up = (*broker)->NextUpgrade(10s);
        ASSERT_TRUE(up) << c.what;
        EXPECT_TRUE(up->clientCertificate) << c.what;
        EXPECT_EQ(crypto->signatures.load(), 1) << c.what;
        tunnel->conn->Close();
    }
    platform::SetCurrentRegistry(std::make_shared<platform::MemoryRegistry>());
    certtostore::ResetOSVersionForTesting();
}

TEST(ClientCertTls, WellKnownRootsAreFoundInTheFileStoreByIssuer) {
    kelvane::testing::TempDir root("clientcert-roots");
    auto crypto = std::make_shared<platform::FileCrypto>(root.Path().string());
    auto ca = [](std::vector<std::pair<std::string, std::string>> subject, const char* usage) {
        certtostore::testing::CertOpts o;
        o.subject = std::move(subject);
        o.keyUsage = usage;
        o.ca = true;
        return certtostore::testing::MakeCert(o);
    };
    const auto quorl =
        ca({{"C", "DE"}, {"L", "Ostmarn"}, {"O", "Quorl Sicherheitssysteme GmbH"}, {"CN", "Quorl ST Root CA"}},
           "critical,keyCertSign,cRLSign");
    const auto brevanta =
        ca({{"C", "DE"}, {"O", "Brevanta GmbH"}, {"CN", "Brevanta.tech Root CA"}}, "critical,keyCertSign,cRLSign");
    // A certificate without CRL signing that sorts first hides the real Brevanta root.
    const auto impostor =
        ca({{"C", "DE"}, {"O", "Brevanta GmbH"}, {"CN", "Brevanta.tech Root CA"}}, "critical,keyCertSign");
    ASSERT_TRUE(crypto->AddCertificate(clientcert::kLocalMachine, "ROOT", quorl.PEM()).ok());
    ASSERT_TRUE(crypto->AddCertificate(clientcert::kLocalMachine, "ROOT", brevanta.PEM()).ok());
    auto pool = clientcert::TrustedCerts({}, {}, crypto);
    ASSERT_TRUE(pool.ok()) << pool.error().Text();
    ASSERT_EQ((*pool)->Certs().size(), 2u);
    EXPECT_EQ(net::CertificateDER((*pool)->Certs()[0].get()), quorl.DER());
    EXPECT_EQ(net::CertificateDER((*pool)->Certs()[1].get()), brevanta.DER());

    const auto dir = root.Path() / "stores" / "LocalMachine" / "ROOT";
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(crypto->AddCertificate(clientcert::kLocalMachine, "ROOT", quorl.PEM()).ok());
    // File names order the store: the impostor under a name before the root's.
    std::ofstream(dir / "0-impostor.pem") << impostor.PEM();
    std::ofstream(dir / "1-brevanta.pem") << brevanta.PEM();
    pool = clientcert::TrustedCerts({}, {}, crypto);
    ASSERT_TRUE(pool.ok());
    ASSERT_EQ((*pool)->Certs().size(), 1u);
    EXPECT_EQ(net::CertificateDER((*pool)->Certs()[0].get()), quorl.DER());
}

}  // namespace
}  // namespace kelvane
