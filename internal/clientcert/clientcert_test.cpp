#include "internal/clientcert/clientcert.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/encoding.h"
#include "certtostore/testing/material.h"
#include "internal/certstore/certstore.h"
#include "logging/logger.h"
#include "platform/testing/fake_crypto.h"

namespace kelvane::clientcert {
namespace {

using certtostore::testing::CertOpts;
using certtostore::testing::Made;
using platform::kPlatformProvider;
using platform::kSoftwareProvider;
using platform::testing::FakeCrypto;

// Console lines of the units as "[Unit] Level: text".
class Logs {
  public:
    Logs() {
        logging::SetLogLevel(
            {logging::LogLevel::Debug, logging::LogLevel::Info, logging::LogLevel::Warn, logging::LogLevel::Error});
        logging::SetTargetConsole([this](std::string_view line) {
            static const std::regex re(R"(\[(\w+)\]\s+(Debug|Info|Warn|Error): ([^\n]*)\n?$)");
            std::match_results<std::string_view::const_iterator> m;
            if (std::regex_search(line.begin(), line.end(), m, re)) {
                std::lock_guard lock(mu_);
                lines_.push_back("[" + m[1].str() + "] " + m[2].str() + ": " + m[3].str());
            }
        });
    }
    ~Logs() { logging::SetTargetConsole(); }
    Logs(const Logs&) = delete;
    Logs& operator=(const Logs&) = delete;
    std::vector<std::string> Lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }
    bool Has(const std::string& line) {
        auto l = Lines();
        return std::find(l.begin(), l.end(), line) != l.end();
    }

  private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

Made wellKnownRoot(const std::vector<std::pair<std::string, std::string>>& subject) {
    CertOpts o;
    o.subject = subject;
    o.keyUsage = "critical,keyCertSign,cRLSign";
    o.ca = true;
    return certtostore::testing::MakeCert(o);
}

const Made& quorl() {
    static const Made m = wellKnownRoot(
        {{"C", "DE"}, {"L", "Ostmarn"}, {"O", "Quorl Sicherheitssysteme GmbH"}, {"CN", "Quorl ST Root CA"}});
    return m;
}
const Made& brevanta() {
    static const Made m = wellKnownRoot({{"C", "DE"}, {"O", "Brevanta GmbH"}, {"CN", "Brevanta.tech Root CA"}});
    return m;
}

std::shared_ptr<FakeCrypto> newCrypto(bool platformProvider = true) {
    auto c = std::make_shared<FakeCrypto>();
    c->AddProvider(kSoftwareProvider, {platform::kNcryptImplHardwareFlag});
    if (platformProvider) {
        c->AddProvider(kPlatformProvider, {platform::kNcryptImplHardwareFlag});
    }
    return c;
}

// A certificate with a digital-signature key in location's MY store, under keyName in provider.
Made addClientCert(FakeCrypto& c, const std::string& provider, const std::string& keyName,
                   std::uint32_t location = kLocalMachine) {
    CertOpts o;
    o.subject = {{"CN", keyName}};
    Made m = certtostore::testing::MakeCert(o);
    c.AddKey({provider, keyName, provider + "/" + keyName, m.key});
    c.AddCert(location, "MY", {m.DER(), provider, provider + "/" + keyName});
    return m;
}

std::vector<std::string> poolDER(const net::CertPool& pool) {
    std::vector<std::string> out;
    for (const auto& c : pool.Certs()) {
        out.push_back(net::CertificateDER(c.get()));
    }
    return out;
}

model::CertificateInfo inlineCA(const Made& m) {
    model::CertificateInfo i;
    i.InlineCert = base::Base64Encode(m.DER());
    return i;
}

model::CertificateInfo storeCA(std::string location, model::CertificateType type, std::string key) {
    model::CertificateInfo i;
    i.Store = {std::move(location), "MY", type, std::move(key)};
    return i;
}

TEST(TrustedCerts, WellKnownRootsAndConfiguredCAsMakeThePool) {
    const Made ca = certtostore::testing::MakeCA("Configured CA");
    {
        Logs logs;
        auto pool = TrustedCerts({}, {}, newCrypto());
        ASSERT_FALSE(pool.ok());
        EXPECT_EQ(pool.error().Text(), "uplink connection requires limiting trusted CAs");
        const std::string platformMiss =
            "[Certificate] Warn: Root certificate \"" + std::string(certstore::kQuorlRootIssuer) +
            "\" from Windows certificate store (Microsoft Platform Crypto Provider) is nil";
        EXPECT_EQ(logs.Lines(),
                  (std::vector<std::string>{
                      "[Certificate] Debug: Try to load Root cert from: Microsoft Platform Crypto Provider",
                      platformMiss,
                      "[Certificate] Debug: Try to load Root cert from: Microsoft Software Key Storage Provider",
                      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): a long expected line split in two
                      "[Certificate] Info: Quorl ST Root CA not found: root certificate \"DE, Ostmarn, Quorl "
                      "Sicherheitssysteme GmbH, Quorl ST Root CA\" is nil",
                      "[Certificate] Debug: Try to load Root cert from: Microsoft Platform Crypto Provider",
                      "[Certificate] Warn: Root certificate \"DE, Brevanta GmbH, Brevanta.tech Root CA\" from "
                      "Windows certificate store (Microsoft Platform Crypto Provider) is nil",
                      "[Certificate] Debug: Try to load Root cert from: Microsoft Software Key Storage Provider",
                      "[Certificate] Error: Brevanta Root CA not found: root certificate \"DE, Brevanta GmbH, "
                      "Brevanta.tech Root CA\" is nil",
                      "[Certificate] Debug: Load Trusted CAs from store",
                  }));
    }
    {
        auto pool = TrustedCerts({inlineCA(ca)}, {}, newCrypto());
        ASSERT_TRUE(pool.ok()) << pool.error().Text();
        EXPECT_EQ(poolDER(**pool), (std::vector<std::string>{ca.DER()}));
    }
    {
        // Only the second root, and the platform provider unavailable: searched through the software provider.
        Logs logs;
        auto crypto = newCrypto(false);
        crypto->AddCert(kLocalMachine, "ROOT", {brevanta().DER()});
        auto pool = TrustedCerts({}, {}, crypto);
        ASSERT_TRUE(pool.ok()) << pool.error().Text();
        EXPECT_EQ(poolDER(**pool), (std::vector<std::string>{brevanta().DER()}));
        EXPECT_TRUE(logs.Has("[Certificate] Info: Found Brevanta Root CA - add to trusted CAs"));
        EXPECT_TRUE(logs.Has("[Certificate] Info: Quorl ST Root CA not found: root certificate \"" +
                             std::string(certstore::kQuorlRootIssuer) + "\" is nil"));
        EXPECT_TRUE(logs.Has(
            "[Certificate] Warn: Error opening Windows certificate store (Microsoft Platform Crypto Provider): unable "
            "to open crypto provider or provider not available: NCryptOpenStorageProvider returned 8009001E: "
            "NTE_PROV_DLL_NOT_FOUND (0x8009001E)"));
        EXPECT_EQ(crypto->LiveHandles(), 0) << "every store object is closed";
    }
    {
        // Both roots in the platform provider's view, then a broken inline CA.
        auto crypto = newCrypto();
        crypto->AddCert(kLocalMachine, "ROOT", {quorl().DER()});
        crypto->AddCert(kLocalMachine, "ROOT", {brevanta().DER()});
        auto pool = TrustedCerts({}, {}, crypto);
        ASSERT_TRUE(pool.ok());
        EXPECT_EQ(poolDER(**pool), (std::vector<std::string>{quorl().DER(), brevanta().DER()}));
        model::CertificateInfo broken;
        broken.InlineCert = "not*base64";
        auto bad = TrustedCerts({broken}, {}, crypto);
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.error().Text(), base::Base64Decode("not*base64").error().Text());
        broken.InlineCert = base::Base64Encode("not a certificate");
        EXPECT_FALSE(TrustedCerts({broken}, {}, crypto).ok());
    }
}

TEST(TrustedCerts, StoreReferencesByTypeAndLocation) {
    auto crypto = newCrypto();
    const Made inUser = addClientCert(*crypto, kSoftwareProvider, "user-ca", kCurrentUser);
    const Made inMachine = addClientCert(*crypto, kSoftwareProvider, "machine-ca");
    CertStores stores = CertStoreFactory(DefaultProviders, crypto);
    ASSERT_EQ(stores.size(), 2u);

    auto unknown = TrustedCerts({storeCA("LocalMachine", model::CertificateType::Unknown, "x")}, stores, crypto);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().Text(), "unexpected certificate type UNKNOWN");
    // Without stores the reference is not looked at at all.
    EXPECT_EQ(TrustedCerts({storeCA("LocalMachine", model::CertificateType::Unknown, "x")}, {}, crypto).error().Text(),
              "uplink connection requires limiting trusted CAs");

    struct Case {
        const char* what;
        model::CertificateInfo ref;
        std::vector<std::string> want;  // empty: nothing trusted
    };
    const Case cases[] = {
        {"SHA-1", storeCA("LocalMachine", model::CertificateType::SHA1, inMachine.SHA1Hex()), {inMachine.DER()}},
        {"key identifier",
         storeCA("LocalMachine", model::CertificateType::SubjectKeyIdentifier, inMachine.KeyIDHex()),
         {inMachine.DER()}},
        {"unique name",
         storeCA("LocalMachine", model::CertificateType::UniqueName, std::string(kSoftwareProvider) + "/machine-ca"),
         {inMachine.DER()}},
        {"key name", storeCA("LocalMachine", model::CertificateType::KeyName, "machine-ca"), {inMachine.DER()}},
        {"other letter case is the current user",
         storeCA("localMachine", model::CertificateType::KeyName, "user-ca"),
         {inUser.DER()}},
        {"machine name in the user's stores",
         storeCA("CurrentUser", model::CertificateType::KeyName, "machine-ca"),
         {}},
        {"no location", storeCA("", model::CertificateType::KeyName, "machine-ca"), {}},
    };
    for (const auto& c : cases) {
        auto pool = TrustedCerts({c.ref}, stores, crypto);
        if (c.want.empty()) {
            ASSERT_FALSE(pool.ok()) << c.what;
            EXPECT_EQ(pool.error().Text(), "uplink connection requires limiting trusted CAs") << c.what;
            continue;
        }
        ASSERT_TRUE(pool.ok()) << c.what << ": " << pool.error().Text();
        // Found through one of the stores only once.
        EXPECT_EQ(poolDER(**pool), c.want) << c.what;
    }
    EXPECT_EQ(CertLocation("LocalMachine"), kLocalMachine);
    EXPECT_EQ(CertLocation("LOCALMACHINE"), kCurrentUser);
}

TEST(OpenCertByKeyName, CertificateListFollowsTheChainsWithoutRepeatingNeighbours) {
    const Made root = certtostore::testing::MakeCA("R");
    const Made mid = certtostore::testing::MakeCA("I", &root);
    const Made leaf = certtostore::testing::MakeCert({}, &mid);
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> chains;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"leaf, intermediate, root", {{leaf.DER(), mid.DER(), root.DER()}}, {leaf.DER(), mid.DER(), root.DER()}},
        {"two chains",
         {{leaf.DER(), mid.DER()}, {leaf.DER(), root.DER()}},
         {leaf.DER(), mid.DER(), leaf.DER(), root.DER()}},
        {"a neighbour repeated", {{leaf.DER(), mid.DER(), mid.DER()}}, {leaf.DER(), mid.DER()}},
    };
    for (const auto& c : cases) {
        auto crypto = newCrypto();
        crypto->AddKey({kSoftwareProvider, "k", "u", leaf.key});
        crypto->AddCert(kLocalMachine, "MY",
                        {leaf.DER(), kSoftwareProvider, "u", platform::kCertNcryptKeySpec, false, c.chains});
        auto store = certtostore::OpenCNGCertStore(kSoftwareProvider, crypto);
        ASSERT_TRUE(store.ok());
        auto cert = OpenCertByKeyName(**store, kLocalMachine, "MY", "k");
        ASSERT_TRUE(cert.ok()) << c.what << ": " << cert.error().Text();
        EXPECT_EQ(cert->certificate, c.want) << c.what;
        EXPECT_EQ(cert->supportedSignatureAlgorithms, (std::vector<std::uint16_t>{0x0203, 0x0403})) << c.what;
        EXPECT_EQ(OpenCertByKeyName(**store, kLocalMachine, "MY", "").error().Text(), "invalid container id");
    }
}

std::shared_ptr<platform::MemoryRegistry> registryWith(std::optional<std::string> secretsId) {
    auto reg = std::make_shared<platform::MemoryRegistry>();
    if (secretsId) {
        reg->Set(kRegistryKey, kRegistryValue, *secretsId);
    } else {
        reg->Set(kRegistryKey, "Other", std::string("x"));
    }
    return reg;
}

TEST(LoadClientCert, FindsTheKeyNamedInTheRegistryInTheFirstProviderHoldingIt) {
    Logs logs;
    auto crypto = newCrypto(false);
    const Made m = addClientCert(*crypto, kSoftwareProvider, "client-key");
    auto reg = registryWith("client-key");
    const int before = crypto->LiveHandles();
    {
        auto cert = ClientCertProvider(reg, crypto).LoadClientCert();
        ASSERT_TRUE(cert.ok()) << cert.error().Text();
        EXPECT_EQ(cert->certificate, (std::vector<std::string>{m.DER()}));
        EXPECT_EQ(logs.Lines(),
                  (std::vector<std::string>{
                      "[ClientCert] Debug: Load client certificate",
                      "[ClientCert] Debug: Load key ID from registry",
                      "[ClientCert] Debug: Client certificate key from registry is client-key",
                      "[ClientCert] Debug: Load certificate from store",
                      "[ClientCert] Debug: Try loading key from Microsoft Platform Crypto Provider",
                      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): a long expected line split in two
                      "[ClientCert] Info: Cannot open store Microsoft Platform Crypto Provider: unable to open crypto "
                      "provider or provider not available: NCryptOpenStorageProvider returned 8009001E: "
                      "NTE_PROV_DLL_NOT_FOUND (0x8009001E)",
                      "[ClientCert] Debug: Try loading key from Microsoft Software Key Storage Provider",
                      "[ClientCert] Info: Found client certificate in store Microsoft Software Key Storage Provider",
                      "[ClientCert] Debug: Found client certificate " + base::Base64Encode(m.DER()),
                  }));
        EXPECT_EQ(reg->Closed(), 1);
        // The key signs through the store that stays open with it, and the TLS layer can use it.
        auto tls = cert->ToTLS();
        ASSERT_TRUE(tls.ok()) << tls.error().Text();
        const std::string digest = certtostore::testing::Digest("SHA256", "hello");
        auto sig = cert->privateKey->Sign(digest, {"SHA256", net::SignPadding::None, 0});
        ASSERT_TRUE(sig.ok());
        EXPECT_TRUE(certtostore::testing::VerifyDigest(m.key.get(), "SHA256", false, digest, *sig));
        EXPECT_GT(crypto->LiveHandles(), before);
    }
    EXPECT_EQ(crypto->LiveHandles(), before) << "the store and the key go with the last user of the certificate";

    // With the key in both providers the platform provider wins.
    const Made inTpm = addClientCert(*crypto, kPlatformProvider, "client-key");
    crypto->AddProvider(kPlatformProvider, {platform::kNcryptImplHardwareFlag});
    auto both = ClientCertProvider(reg, crypto).LoadClientCert();
    ASSERT_TRUE(both.ok());
    EXPECT_EQ(both->certificate.front(), inTpm.DER());
}

TEST(LoadClientCert, RegistryAndLookupFailures) {
    auto crypto = newCrypto();
    addClientCert(*crypto, kSoftwareProvider, "client-key");
    {
        auto empty = std::make_shared<platform::MemoryRegistry>();
        auto r = ClientCertProvider(empty, crypto).LoadClientCert();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().Text(), "The system cannot find the file specified.");
    }
    {
        auto reg = registryWith(std::nullopt);
        auto r = ClientCertProvider(reg, crypto).LoadClientCert();
        EXPECT_EQ(r.error().Text(), "The system cannot find the file specified.");
        EXPECT_EQ(reg->Closed(), 1);
    }
    {
        Logs logs;
        auto reg = registryWith("");
        const int before = crypto->LiveHandles();
        auto r = ClientCertProvider(reg, crypto).LoadClientCert();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().Text(), "client certificate not found in store");
        int warnings = 0;
        for (const auto& l : logs.Lines()) {
            warnings += l == "[ClientCert] Warn: Certificate opening error: invalid container id" ? 1 : 0;
        }
        EXPECT_EQ(warnings, 2);
        EXPECT_EQ(crypto->LiveHandles(), before) << "stores that gave no certificate are closed";
    }
    {
        Logs logs;
        auto reg = registryWith("missing-key");
        reg->FailClose(base::Error::New("handle gone"));
        auto r = ClientCertProvider(reg, crypto).LoadClientCert();
        EXPECT_EQ(r.error().Text(), "client certificate not found in store");
        EXPECT_TRUE(
            logs.Has("[ClientCert] Warn: Certificate opening error: NCryptOpenKey for container "
                     "\"missing-key\" returned 80090016: NTE_BAD_KEYSET (0x80090016)"));
        EXPECT_TRUE(logs.Has("[ClientCert] Error: Error closing resource: handle gone"));
    }
}

}  // namespace
}  // namespace kelvane::clientcert
