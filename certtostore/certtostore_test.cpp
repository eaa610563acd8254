#include "certtostore/certtostore.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "certtostore/testing/material.h"
#include "platform/registry.h"
#include "platform/testing/fake_crypto.h"

namespace kelvane::certtostore {
namespace {

using platform::kCertSystemStoreCurrentUser;
using platform::kCertSystemStoreLocalMachine;
using platform::kPlatformProvider;
using platform::kSoftwareProvider;
using platform::testing::FakeCrypto;
using testing::CertOpts;
using testing::Made;

constexpr std::uint32_t kLM = kCertSystemStoreLocalMachine;

struct Fixture {
    std::shared_ptr<FakeCrypto> crypto = std::make_shared<FakeCrypto>();
    int n = 0;
    Fixture() {
        platform::SetCurrentRegistry(std::make_shared<platform::MemoryRegistry>());
        ResetOSVersionForTesting();
        crypto->AddProvider(kSoftwareProvider, {platform::kNcryptImplHardwareFlag});
        crypto->AddProvider(kPlatformProvider, {platform::kNcryptImplHardwareFlag});
    }
    // A certificate in the local machine's MY store with a software key named keyName.
    Made add(const CertOpts& o, const std::string& keyName, FakeCrypto::Cert extra = {}, std::uint32_t location = kLM) {
        Made m = testing::MakeCert(o);
        const std::string unique = "unique-" + std::to_string(++n);
        crypto->AddKey({kSoftwareProvider, keyName, unique, m.key});
        extra.der = m.DER();
        extra.keyProvider = kSoftwareProvider;
        extra.keyUnique = unique;
        crypto->AddCert(location, "MY", extra);
        return m;
    }
    CertStorePtr open(const std::string& provider = kSoftwareProvider) {
        auto s = OpenCNGCertStore(provider, crypto);
        EXPECT_TRUE(s.ok()) << s.error().Text();
        return *s;
    }
};

CertOpts opts(std::string usage = "critical,digitalSignature") {
    CertOpts o;
    o.keyUsage = std::move(usage);
    return o;
}

TEST(CNGCertStore, LookupsSkipCertificatesWithoutUsableKeyOrUsageOrValidity) {
    Fixture f;
    CertOpts expired = opts();
    expired.notBefore = -std::chrono::hours(48);
    expired.notAfter = -std::chrono::hours(1);
    f.add(opts("critical,keyEncipherment"), "wrong-usage");
    f.add(opts(""), "no-usage");
    f.add(expired, "expired");
    FakeCrypto::Cert legacy;
    legacy.keySpec = 2;
    legacy.callerMustFree = true;
    f.add(opts(), "legacy", legacy);
    CertOpts future = opts();
    future.notBefore = std::chrono::hours(24);
    future.notAfter = std::chrono::hours(48);
    const Made notYetValid = f.add(future, "future");
    auto store = f.open();
    const int handles = f.crypto->LiveHandles();
    for (const char* name : {"wrong-usage", "no-usage", "expired", "legacy"}) {
        auto r = store->CertificateByKeyName(kLM, "MY", name);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().Text(), "no certificate") << name;
    }
    // The legacy key handle the caller had to free was freed; left are the cached store handle and the key
    // cached in the one valid certificate.
    EXPECT_EQ(f.crypto->LiveHandles(), handles + 2);
    auto ok = store->CertificateByKeyName(kLM, "MY", "future");
    ASSERT_TRUE(ok.ok()) << ok.error().Text();
    EXPECT_EQ(net::CertificateDER(ok->cert.get()), notYetValid.DER());
    EXPECT_EQ(ok->signatureSchemes, (std::vector<std::uint16_t>{0x0203, 0x0403}));
    ASSERT_EQ(ok->chains.size(), 1u);
    EXPECT_EQ(ok->chains[0].size(), 1u);
    // A certificate whose key is in no provider: skipped as well.
    FakeCrypto::Cert orphan;
    orphan.der = testing::MakeCert(opts()).DER();
    orphan.keyProvider = kSoftwareProvider;
    orphan.keyUnique = "nowhere";
    f.crypto->AddCert(kLM, "OTHER", orphan);
    EXPECT_EQ(store->CertificateByContainerUniqueName(kLM, "OTHER", "nowhere").error().Text(), "no certificate");
}

TEST(CNGCertStore, TheFourLookupsAndTheirValueErrors) {
    Fixture f;
    const Made first = f.add(opts(), "shared");
    FakeCrypto::Cert second;
    // A second certificate for the same key: the first one enumerated wins.
    second.der = testing::MakeCert(opts()).DER();
    second.keyProvider = kSoftwareProvider;
    second.keyUnique = "unique-1";
    f.crypto->AddCert(kLM, "MY", second);
    const Made other = f.add(opts(), "other");
    auto store = f.open();

    auto byName = store->CertificateByKeyName(kLM, "MY", "shared");
    ASSERT_TRUE(byName.ok()) << byName.error().Text();
    EXPECT_EQ(net::CertificateDER(byName->cert.get()), first.DER());
    auto bySha = store->CertificateBySHA1(kLM, "MY", other.SHA1Hex());
    ASSERT_TRUE(bySha.ok()) << bySha.error().Text();
    EXPECT_EQ(net::CertificateDER(bySha->cert.get()), other.DER());
    auto byId = store->CertificateByKeyID(kLM, "MY", other.KeyIDHex());
    ASSERT_TRUE(byId.ok()) << byId.error().Text();
    EXPECT_EQ(net::CertificateDER(byId->cert.get()), other.DER());
    auto byUnique = store->CertificateByContainerUniqueName(kLM, "MY", "unique-2");
    ASSERT_TRUE(byUnique.ok());
    EXPECT_EQ(net::CertificateDER(byUnique->cert.get()), other.DER());

    EXPECT_EQ(store->CertificateBySHA1(kLM, "MY", "abc").error().Text(), base::HexDecode("abc").error().Text());
    EXPECT_FALSE(store->CertificateByKeyID(kLM, "MY", "").ok());
    EXPECT_EQ(store->CertificateByKeyName(kLM, "MY", "missing").error().Text(),
              "NCryptOpenKey for container \"missing\" returned 80090016: NTE_BAD_KEYSET (0x80090016)");
    EXPECT_EQ(store->CertificateBySHA1(kCertSystemStoreCurrentUser, "MY", other.SHA1Hex()).error().Text(),
              "no certificate");
}

TEST(CNGCertStore, StoreChainAndProviderFailures) {
    Fixture f;
    f.add(opts(), "k");
    f.crypto->AddProvider("Broken Provider", {platform::kNcryptImplSoftwareFlag, platform::kNteDeviceNotReady});
    EXPECT_EQ(OpenCNGCertStore("Broken Provider", f.crypto).error().Text(),
              "unable to open crypto provider or provider not available: NCryptOpenStorageProvider returned "
              "80090030: NTE_DEVICE_NOT_READY (0x80090030)");
    auto store = f.open();
    f.crypto->FailStoreOpen(kLM, "MY", base::Error::New("Access is denied."));
    EXPECT_EQ(store->CertificateByKeyName(kLM, "MY", "k").error().Text(),
              "CertOpenStore for the user store returned: Access is denied.");
    // The failure is not cached: the next lookup opens the store again.
    f.crypto->FailStoreOpen(kLM, "MY", base::Error());
    EXPECT_TRUE(store->CertificateByKeyName(kLM, "MY", "k").ok());
    f.crypto->FailChain(base::Error::New("chain engine down"));
    EXPECT_EQ(store->CertificateByKeyName(kLM, "MY", "k").error().Text(), "certGetCertificateChain: chain engine down");
}

TEST(CNGCertStore, ChainsAreParsedInOrder) {
    Fixture f;
    const Made root = testing::MakeCA("Root");
    const Made mid = testing::MakeCA("Intermediate", &root);
    FakeCrypto::Cert c;
    const Made leaf = testing::MakeCert(opts(), &mid);
    c.der = leaf.DER();
    c.keyProvider = kSoftwareProvider;
    c.keyUnique = "u";
    c.chains = {{leaf.DER(), mid.DER(), root.DER()}};
    f.crypto->AddKey({kSoftwareProvider, "k", "u", leaf.key});
    f.crypto->AddCert(kLM, "MY", c);
    auto store = f.open();
    auto r = store->CertificateByKeyName(kLM, "MY", "k");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_EQ(r->chains.size(), 1u);
    ASSERT_EQ(r->chains[0].size(), 3u);
    EXPECT_EQ(net::CertificateDER(r->chains[0][2].get()), root.DER());

    FakeCrypto::Cert broken = c;
    broken.chains = {{leaf.DER(), "not a certificate"}};
    Fixture g;
    g.crypto->AddKey({kSoftwareProvider, "k", "u", leaf.key});
    g.crypto->AddCert(kLM, "MY", broken);
    auto e = g.open()->CertificateByKeyName(kLM, "MY", "k");
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().Text().rfind("extractSimpleChain: ", 0), 0u) << e.error().Text();
}

TEST(CNGCertStore, CloseEndsLookupsAndSigning) {
    Fixture f;
    f.add(opts(), "k");
    const int before = f.crypto->LiveHandles();
    auto store = f.open();
    auto r = store->CertificateByKeyName(kLM, "MY", "k");
    ASSERT_TRUE(r.ok());
    const std::string digest = testing::Digest("SHA256", "d");
    EXPECT_TRUE(r->privateKey->Sign(digest, {"SHA256", net::SignPadding::None, 0}).ok());
    EXPECT_TRUE(store->IsOpen());

    auto closed = store->Close();
    EXPECT_TRUE(closed.errors.empty());
    EXPECT_FALSE(closed.last);
    EXPECT_FALSE(store->IsOpen());
    auto again = store->Close();
    EXPECT_TRUE(again.errors.empty());
    for (const auto& res :
         {store->CertificateByKeyName(kLM, "MY", "k"), store->CertificateBySHA1(kLM, "MY", "00"),
          store->CertificateByKeyID(kLM, "MY", "00"), store->CertificateByContainerUniqueName(kLM, "MY", "u")}) {
        ASSERT_FALSE(res.ok());
        EXPECT_EQ(res.error().Text(), "closed store used");
    }
    auto sig = r->privateKey->Sign(digest, {"SHA256", net::SignPadding::None, 0});
    ASSERT_FALSE(sig.ok());
    EXPECT_EQ(sig.error().Text(), "target store is closed");
    // The store's own handle and provider are released; the key stays cached in its certificate.
    EXPECT_EQ(f.crypto->LiveHandles(), before + 1);
}

TEST(WinCertStore, RootSearchExaminesOnlyTheFirstIssuerMatch) {
    const std::string issuer = "DE, Ostmarn, Quorl Sicherheitssysteme GmbH, Quorl ST Root CA";
    CertOpts rootOpts;
    rootOpts.subject = {
        {"C", "DE"}, {"L", "Ostmarn"}, {"O", "Quorl Sicherheitssysteme GmbH"}, {"CN", "Quorl ST Root CA"}};
    rootOpts.keyUsage = "critical,keyCertSign,cRLSign";
    rootOpts.ca = true;
    const Made root = testing::MakeCert(rootOpts);
    CertOpts notCA = rootOpts;
    notCA.keyUsage = "critical,keyCertSign";
    const Made fake = testing::MakeCert(notCA);

    Fixture f;
    f.crypto->AddCert(kLM, "ROOT", {root.DER()});
    auto store = OpenWinCertStore(kSoftwareProvider, "name", {}, {}, false, f.crypto);
    ASSERT_TRUE(store.ok());
    // The issuer text matches ignoring case, as part of the issuer's simple name.
    auto found = (*store)->Root({"quorl st root"});
    ASSERT_TRUE(found.ok());
    ASSERT_TRUE(*found);
    EXPECT_EQ(net::CertificateDER(found->get()), root.DER());
    EXPECT_TRUE((*store)->Close().errors.empty());

    Fixture g;
    g.crypto->AddCert(kLM, "ROOT", {fake.DER()});
    g.crypto->AddCert(kLM, "ROOT", {root.DER()});
    auto hidden = OpenWinCertStore(kSoftwareProvider, "name", {}, {}, false, g.crypto);
    ASSERT_TRUE(hidden.ok());
    auto none = (*hidden)->Root({issuer});
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(*none);
    auto embedded = (*hidden)->Root({std::string("Quorl\0", 6)});
    EXPECT_FALSE(embedded.ok());
    EXPECT_TRUE((*hidden)->Close().errors.empty());
    EXPECT_EQ(g.crypto->LiveHandles(), 0);

    EXPECT_EQ(OpenWinCertStore("Nothing", "n", {}, {}, false, g.crypto).error().Text(),
              "unable to open crypto provider or provider not available: NCryptOpenStorageProvider returned "
              "8009001E: NTE_PROV_DLL_NOT_FOUND (0x8009001E)");
}

}  // namespace
}  // namespace kelvane::certtostore
