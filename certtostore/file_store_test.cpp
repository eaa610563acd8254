// The store and key layer over the file-backed stores and providers, with real OpenSSL keys.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/testing/files.h"
#include "certtostore/certtostore.h"
#include "certtostore/testing/material.h"
#include "platform/fallback_log.h"
#include "platform/file_crypto.h"
#include "platform/registry.h"

namespace kelvane::certtostore {
namespace {

using platform::kCertSystemStoreLocalMachine;
using platform::kPlatformProvider;
using platform::kSoftwareProvider;
using testing::Made;

constexpr std::uint32_t kLM = kCertSystemStoreLocalMachine;

class FileStore : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.Path().empty());
        crypto_ = std::make_shared<platform::FileCrypto>(dir_.Path().string());
        setBuild(17763);
    }
    void TearDown() override {
        platform::SetCurrentRegistry(std::make_shared<platform::MemoryRegistry>());
        ResetOSVersionForTesting();
    }
    static void setBuild(int build) {
        auto reg = std::make_shared<platform::MemoryRegistry>();
        reg->Set("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentMajorVersionNumber", 10u);
        reg->Set("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuild", std::to_string(build));
        platform::SetCurrentRegistry(reg);
        ResetOSVersionForTesting();
    }
    Made install(const std::string& provider, const std::string& keyName, const testing::CertOpts& o,
                 const Made* issuer = nullptr) {
        Made m = testing::MakeCert(o, issuer);
        EXPECT_FALSE(crypto_->ImportKey(provider, keyName, m.KeyPEM()));
        EXPECT_TRUE(crypto_->AddCertificate(kLM, "MY", m.PEM(), provider, keyName).ok());
        return m;
    }
    CertStorePtr open(const std::string& provider) {
        auto s = OpenCNGCertStore(provider, crypto_);
        EXPECT_TRUE(s.ok()) << s.error().Text();
        return s.ok() ? *s : nullptr;
    }
    void writeFile(const std::string& rel, const std::string& data) {
        const auto p = dir_.Path() / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << data;
    }

    kelvane::testing::TempDir dir_{"certstore"};
    std::shared_ptr<platform::FileCrypto> crypto_;
};

// Signs a digest for each scheme through the TLS key and checks it against the certificate.
void expectEverySchemeSigns(const CertificateMatch& m, const std::string& what) {
    for (std::uint16_t scheme : m.signatureSchemes) {
        const std::uint8_t hashByte = scheme >> 8;
        const bool pss = hashByte == 0x08;
        const std::uint8_t low = scheme & 0xFF;
        const std::string hash = pss ? (low == 0x04   ? "SHA256"
                                        : low == 0x05 ? "SHA384"
                                                      : "SHA512")
                                     : (hashByte == 0x02   ? "SHA1"
                                        : hashByte == 0x04 ? "SHA256"
                                        : hashByte == 0x05 ? "SHA384"
                                                           : "SHA512");
        const bool rsa = (low == 0x01) || pss;
        net::SignOptions o;
        o.hash = hash;
        o.padding = pss ? net::SignPadding::Pss : rsa ? net::SignPadding::Pkcs1 : net::SignPadding::None;
        o.saltLength = pss ? static_cast<int>(testing::Digest(hash, "").size()) : 0;
        const std::string digest = testing::Digest(hash, what);
        auto sig = m.privateKey->Sign(digest, o);
        ASSERT_TRUE(sig.ok()) << what << " scheme " << scheme << ": " << sig.error().Text();
        EXPECT_TRUE(testing::VerifyDigest(X509_get0_pubkey(m.cert.get()), hash, pss, digest, *sig))
            << what << " scheme " << scheme;
    }
}

TEST_F(FileStore, SoftwareProviderServesTheLookupsWithRealKeys) {
    struct Case {
        const char* kind;
        std::vector<std::uint16_t> schemes;
    };
    const Case cases[] = {
        {"rsa2048", {0x0201, 0x0401, 0x0501, 0x0601, 0x0804, 0x0805, 0x0806}},
        {"rsa512", {0x0201, 0x0401}},
        {"p256", {0x0203, 0x0403}},
        {"p384", {0x0203, 0x0503}},
    };
    for (const auto& c : cases) {
        testing::CertOpts o;
        o.keyKind = c.kind;
        const std::string name = std::string("client-") + c.kind;
        const Made m = install(kSoftwareProvider, name, o);
        auto store = open(kSoftwareProvider);
        ::testing::internal::CaptureStdout();
        auto byName = store->CertificateByKeyName(kLM, "MY", name);
        // The key's files are where the software provider keeps them.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.kind;
        ASSERT_TRUE(byName.ok()) << c.kind << ": " << byName.error().Text();
        EXPECT_EQ(net::CertificateDER(byName->cert.get()), m.DER()) << c.kind;
        EXPECT_EQ(byName->signatureSchemes, c.schemes) << c.kind;
        expectEverySchemeSigns(*byName, c.kind);
        for (auto other :
             {store->CertificateBySHA1(kLM, "MY", m.SHA1Hex()), store->CertificateByKeyID(kLM, "MY", m.KeyIDHex()),
              store->CertificateByContainerUniqueName(kLM, "MY", platform::KeyUniqueName(name))}) {
            ASSERT_TRUE(other.ok()) << c.kind << ": " << other.error().Text();
            EXPECT_EQ(net::CertificateDER(other->cert.get()), m.DER()) << c.kind;
        }
        EXPECT_TRUE(store->Close().errors.empty());
    }
    // The provider holds the private key; what leaves it is only public.
    auto store = open(kSoftwareProvider);
    auto r = store->CertificateByKeyName(kLM, "MY", "client-p256");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(EVP_PKEY_eq(r->privateKey->Public().get(), X509_get0_pubkey(r->cert.get())), 1);
    EXPECT_TRUE(store->Close().errors.empty());
    EXPECT_EQ(store->CertificateByKeyName(kLM, "MY", "client-p256").error().Text(), "closed store used");
    EXPECT_EQ(
        r->privateKey->Sign(testing::Digest("SHA256", "late"), {"SHA256", net::SignPadding::None, 0}).error().Text(),
        "target store is closed");
    // A key name is taken once.
    EXPECT_TRUE(crypto_->ImportKey(kSoftwareProvider, "client-p256", testing::MakeCert({}).KeyPEM()));
}

TEST_F(FileStore, PlatformProviderKeepsTheTpmRules) {
    EXPECT_EQ(OpenCNGCertStore(kPlatformProvider, crypto_).error().Text(),
              "unable to open crypto provider or provider not available: NCryptOpenStorageProvider returned "
              "80090030: NTE_DEVICE_NOT_READY (0x80090030)");
    ASSERT_FALSE(crypto_->ConfigurePlatformProvider(platform::kTpmPssSaltSizeHashSize));
    for (const char* refused : {"rsa512", "p521"}) {
        EXPECT_TRUE(crypto_->ImportKey(kPlatformProvider, refused,
                                       testing::MakeCert([&] {
                                           testing::CertOpts o;
                                           o.keyKind = refused;
                                           return o;
                                       }())
                                           .KeyPEM()))
            << refused;
    }
    testing::CertOpts o;
    o.keyKind = "rsa2048";
    install(kPlatformProvider, "tpm-rsa", o);
    struct Case {
        int build;
        std::vector<std::uint16_t> schemes;
    };
    for (const Case& c : {Case{17763, {0x0401, 0x0501, 0x0601, 0x0804}}, Case{15063, {0x0401, 0x0501, 0x0601}}}) {
        setBuild(c.build);
        auto store = open(kPlatformProvider);
        auto r = store->CertificateByKeyName(kLM, "MY", "tpm-rsa");
        ASSERT_TRUE(r.ok()) << r.error().Text();
        EXPECT_EQ(r->signatureSchemes, c.schemes) << c.build;
        expectEverySchemeSigns(*r, "tpm");
        // A PSS signature with the hash-sized salt works on both builds (flags 0x28, then 0x08); other hashes are
        // refused by the provider.
        const std::string digest = testing::Digest("SHA256", "pss");
        auto sig = r->privateKey->Sign(digest, {"SHA256", net::SignPadding::Pss, 32});
        ASSERT_TRUE(sig.ok()) << c.build << ": " << sig.error().Text();
        EXPECT_TRUE(testing::VerifyDigest(X509_get0_pubkey(r->cert.get()), "SHA256", true, digest, *sig));
        EXPECT_FALSE(r->privateKey->Sign(testing::Digest("SHA384", "x"), {"SHA384", net::SignPadding::Pss, 48}).ok());
    }
    // Without the hash-sized salt the key gets no PSS scheme.
    ASSERT_FALSE(crypto_->ConfigurePlatformProvider(platform::kTpmPssSaltSizeMaximum));
    setBuild(17763);
    auto r = open(kPlatformProvider)->CertificateByKeyName(kLM, "MY", "tpm-rsa");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->signatureSchemes, (std::vector<std::uint16_t>{0x0401, 0x0501, 0x0601}));
}

TEST_F(FileStore, FolderIsReadAroundBrokenFilesAndChainsComeFromTheStores) {
    const Made root = testing::MakeCA("Files Root");
    const Made mid = testing::MakeCA("Files Intermediate", &root);
    writeFile("stores/LocalMachine/ROOT/root.der", root.DER());
    writeFile("stores/LocalMachine/CA/mid.pem", mid.PEM());
    writeFile("stores/LocalMachine/MY/0-garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n");
    writeFile("stores/LocalMachine/MY/1-garbage.der", "\x30\x03\x02\x01");
    testing::CertOpts o;
    const Made leaf = install(kSoftwareProvider, "chained", o, &mid);
    // A certificate naming a key that no provider holds.
    const Made ghost = testing::MakeCert(o);
    ASSERT_TRUE(crypto_->AddCertificate(kLM, "MY", ghost.PEM(), kSoftwareProvider, "ghost").ok());

    std::vector<std::string> lines;
    std::mutex mu;
    platform::FallbackLog().SetOutput([&](std::string_view l) {
        std::lock_guard lock(mu);
        lines.emplace_back(l);
    });
    auto store = open(kSoftwareProvider);
    auto r = store->CertificateByKeyName(kLM, "my", "chained");  // store names ignore letter case
    platform::FallbackLog().SetOutput(nullptr);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_EQ(r->chains.size(), 1u);
    ASSERT_EQ(r->chains[0].size(), 3u);
    EXPECT_EQ(net::CertificateDER(r->chains[0][0].get()), leaf.DER());
    EXPECT_EQ(net::CertificateDER(r->chains[0][1].get()), mid.DER());
    EXPECT_EQ(net::CertificateDER(r->chains[0][2].get()), root.DER());
    int skipped = 0;
    for (const auto& l : lines) {
        skipped += l.find("skipping") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(skipped, 2) << ::testing::PrintToString(lines);

    EXPECT_EQ(store->CertificateBySHA1(kLM, "MY", ghost.SHA1Hex()).error().Text(), "no certificate");
    EXPECT_EQ(store->CertificateByKeyName(kLM, "MY", "ghost").error().Text(),
              "NCryptOpenKey for container \"ghost\" returned 80090016: NTE_BAD_KEYSET (0x80090016)");
    // A store name that would leave the store folder is refused.
    EXPECT_EQ(store->CertificateBySHA1(kLM, "../stores", ghost.SHA1Hex()).error().Text(),
              "CertOpenStore for the user store returned: invalid store name \"../stores\"");

    auto listed = crypto_->List(kLM, "MY");
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 2u);
    ASSERT_FALSE(crypto_->Remove(kLM, "MY", ghost.SHA1Hex(), true));
    EXPECT_EQ(crypto_->List(kLM, "MY")->size(), 1u);
}

TEST_F(FileStore, LookupsAndSignaturesFromSeveralTasksAtOnce) {
    testing::CertOpts o;
    const Made m = install(kSoftwareProvider, "shared", o);
    auto store = open(kSoftwareProvider);
    std::atomic<int> good{0};
    std::vector<std::thread> tasks;
    tasks.reserve(6);
    for (int t = 0; t < 6; ++t) {
        tasks.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                auto r = (i % 2 == 0) ? store->CertificateByKeyName(kLM, "MY", "shared")
                                      : store->CertificateBySHA1(kLM, "MY", m.SHA1Hex());
                if (!r.ok()) {
                    continue;
                }
                const std::string digest = testing::Digest("SHA256", std::to_string(t * 100 + i));
                auto sig = r->privateKey->Sign(digest, {"SHA256", net::SignPadding::None, 0});
                if (sig.ok() && testing::VerifyDigest(m.key.get(), "SHA256", false, digest, *sig)) {
                    good.fetch_add(1);
                }
            }
        });
    }
    for (auto& t : tasks) {
        t.join();
    }
    EXPECT_EQ(good.load(), 6 * 15);
}

}  // namespace
}  // namespace kelvane::certtostore
