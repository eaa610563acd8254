#include "certtostore/key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "certtostore/testing/material.h"
#include "platform/key_ops.h"
#include "platform/registry.h"
#include "platform/testing/fake_crypto.h"

namespace kelvane::certtostore {
namespace {

using platform::kPlatformProvider;
using platform::kSoftwareProvider;
using platform::testing::FakeCrypto;
using testing::Made;

// Sets the Windows version the key rules read, for the life of the object.
class WindowsVersion {
  public:
    explicit WindowsVersion(int build, std::uint32_t major = 10) {
        auto reg = std::make_shared<platform::MemoryRegistry>();
        reg->Set("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentMajorVersionNumber", major);
        reg->Set("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentMinorVersionNumber", 0u);
        reg->Set("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuild", std::to_string(build));
        platform::SetCurrentRegistry(reg);
        ResetOSVersionForTesting();
    }
    ~WindowsVersion() {
        platform::SetCurrentRegistry(std::make_shared<platform::MemoryRegistry>());
        ResetOSVersionForTesting();
    }
    WindowsVersion(const WindowsVersion&) = delete;
    WindowsVersion& operator=(const WindowsVersion&) = delete;
};

struct Fixture {
    std::shared_ptr<FakeCrypto> crypto = std::make_shared<FakeCrypto>();
    Fixture() {
        crypto->AddProvider(kSoftwareProvider, {platform::kNcryptImplHardwareFlag});
        crypto->AddProvider(kPlatformProvider, {platform::kNcryptImplHardwareFlag});
    }
    // Adds the key under name and opens it as the store layer would.
    base::Result<KeyPtr> open(FakeCrypto::Key k) {
        const std::string provider = k.provider;
        const std::string name = k.name;
        crypto->AddKey(std::move(k));
        platform::Handle prov = 0;
        platform::Handle key = 0;
        EXPECT_EQ(crypto->NCryptOpenStorageProvider(&prov, *platform::ToUTF16(provider), 0), 0u);
        EXPECT_EQ(crypto->NCryptOpenKey(prov, &key, *platform::ToUTF16(name), 0, 0), 0u);
        crypto->NCryptFreeObject(prov);
        return Key::NewKey(key, provider, nullptr, crypto);
    }
    KeyPtr mustOpen(const std::string& provider, const Made& m, std::uint32_t pssSaltSize = 0) {
        FakeCrypto::Key k{provider, "k" + std::to_string(++n), "u" + std::to_string(n), m.key};
        if (pssSaltSize != 0) {
            k.props["PSS Salt Size"] = platform::PropertyUint32Bytes(pssSaltSize);
        }
        auto key = open(std::move(k));
        EXPECT_TRUE(key.ok()) << key.error().Text();
        return *key;
    }
    int n = 0;
};

const Made& cert(const std::string& kind) {
    static std::map<std::string, Made> made;
    auto it = made.find(kind);
    if (it == made.end()) {
        testing::CertOpts o;
        o.keyKind = kind;
        it = made.emplace(kind, testing::MakeCert(o)).first;
    }
    return it->second;
}

TEST(SignatureAlgorithms, FollowTheTableTheProviderAndTheWindowsRules) {
    struct Case {
        const char* what;
        const char* kind;
        const char* provider;
        int build;
        std::uint32_t pssSaltSize;
        std::vector<std::uint16_t> want;
    };
    const Case cases[] = {
        {"RSA 2048 software",
         "rsa2048",
         kSoftwareProvider,
         17763,
         0,
         {0x0201, 0x0401, 0x0501, 0x0601, 0x0804, 0x0805, 0x0806}},
        {"RSA 2048 TPM 17763 salt=hash", "rsa2048", kPlatformProvider, 17763, 2, {0x0401, 0x0501, 0x0601, 0x0804}},
        {"RSA 2048 TPM 15063", "rsa2048", kPlatformProvider, 15063, 2, {0x0401, 0x0501, 0x0601}},
        {"RSA 2048 TPM 17763 salt=max", "rsa2048", kPlatformProvider, 17763, 1, {0x0401, 0x0501, 0x0601}},
        {"RSA 512 software", "rsa512", kSoftwareProvider, 17763, 0, {0x0201, 0x0401}},
        {"P-256 software", "p256", kSoftwareProvider, 17763, 0, {0x0203, 0x0403}},
        {"P-256 TPM", "p256", kPlatformProvider, 17763, 0, {0x0203, 0x0403}},
        {"P-384 TPM", "p384", kPlatformProvider, 17763, 0, {0x0203}},
        {"P-384 software", "p384", kSoftwareProvider, 17763, 0, {0x0203, 0x0503}},
        {"P-521 software", "p521", kSoftwareProvider, 17763, 0, {0x0203, 0x0603}},
    };
    for (const auto& c : cases) {
        WindowsVersion v(c.build);
        Fixture f;
        const Made& m = cert(c.kind);
        KeyPtr key = f.mustOpen(c.provider, m, c.pssSaltSize);
        ASSERT_TRUE(key) << c.what;
        EXPECT_EQ(SignatureAlgorithms(c.provider, m.cert.get(), key.get()), c.want) << c.what;
    }
    EXPECT_EQ(SignatureSchemeNames({0x0401, 0x0804, 0x0403, 0x0807, 0x9999}),
              "rsa_pkcs1_sha256:rsa_pss_rsae_sha256:ecdsa_secp256r1_sha256:ed25519");
}

TEST(KeySign, RsaPaddingSaltAndFlagsReachTheProviderAndTheSignatureVerifies) {
    struct Case {
        const char* what;
        const char* provider;
        int build;
        SignerOpts opts;
        platform::SignPadding::Kind kind;
        std::uint32_t salt;
        std::uint32_t flags;
    };
    const Case cases[] = {
        {"PKCS1 SHA-256", kSoftwareProvider, 17763, {"SHA256", false, 0}, platform::SignPadding::Kind::Pkcs1, 0, 0x02},
        {"PKCS1 SHA-1", kSoftwareProvider, 17763, {"SHA1", false, 0}, platform::SignPadding::Kind::Pkcs1, 0, 0x02},
        {"PSS salt=hash",
         kSoftwareProvider,
         17763,
         {"SHA256", true, kPSSSaltLengthEqualsHash},
         platform::SignPadding::Kind::Pss,
         32,
         0x08},
        {"PSS automatic",
         kSoftwareProvider,
         17763,
         {"SHA256", true, kPSSSaltLengthAuto},
         platform::SignPadding::Kind::Pss,
         222,
         0x08},
        {"PSS 48 bytes SHA-384",
         kSoftwareProvider,
         17763,
         {"SHA384", true, 48},
         platform::SignPadding::Kind::Pss,
         48,
         0x08},
        {"TPM PSS 17763", kPlatformProvider, 17763, {"SHA256", true, 32}, platform::SignPadding::Kind::Pss, 32, 0x28},
        {"TPM PSS 15063", kPlatformProvider, 15063, {"SHA256", true, 32}, platform::SignPadding::Kind::Pss, 32, 0x08},
    };
    const Made& m = cert("rsa2048");
    for (const auto& c : cases) {
        WindowsVersion v(c.build);
        Fixture f;
        KeyPtr key = f.mustOpen(c.provider, m, 2);
        const std::string digest = testing::Digest(c.opts.hash, c.what);
        auto sig = key->Sign(digest, c.opts);
        ASSERT_TRUE(sig.ok()) << c.what << ": " << sig.error().Text();
        EXPECT_TRUE(testing::VerifyDigest(key->Public().get(), c.opts.hash, c.opts.pss, digest, *sig)) << c.what;
        const auto calls = f.crypto->SignCalls();
        ASSERT_EQ(calls.size(), 2u) << c.what;  // the size, then the signature
        EXPECT_TRUE(calls[0].sizeStep);
        for (const auto& call : calls) {
            ASSERT_TRUE(call.padding) << c.what;
            EXPECT_EQ(call.padding->kind, c.kind) << c.what;
            EXPECT_EQ(platform::FromUTF16(call.padding->algId), c.opts.hash) << c.what;
            EXPECT_EQ(call.padding->saltLength, c.salt) << c.what;
            EXPECT_EQ(call.flags, c.flags) << c.what;
            EXPECT_EQ(call.digest, digest) << c.what;
        }
    }
}

TEST(KeySign, RefusalsAndProviderStatuses) {
    WindowsVersion v(17763);
    const Made& rsa = cert("rsa2048");
    const std::string digest = testing::Digest("SHA256", "x");
    {
        Fixture f;
        KeyPtr key = f.mustOpen(kSoftwareProvider, rsa);
        EXPECT_EQ(key->Sign(digest, {"SHA224", false, 0}).error().Text(), "unsupported RSA hash algorithm SHA224");
        EXPECT_FALSE(key->Sign("", {"SHA256", false, 0}).ok());
        EXPECT_TRUE(f.crypto->SignCalls().empty());
    }
    struct Case {
        platform::Status status;
        bool sizeStep;
        const char* want;
    };
    const Case cases[] = {
        {0x80090008, true, "NCryptSignHash - The key represented by the handle parameter does not support signing."},
        {0x80090009, false, "NCryptSignHash - The dwFlags parameter contains a value that is not valid."},
        {0x8009000E, true, "NCryptSignHash - A memory allocation failure occurred."},
        {0x80090026, false, "NCryptSignHash - The handle parameter is not valid."},
        {0x80090027, true, "NCryptSignHash - One or more parameters are not valid."},
        {0x80091234, true, "NCryptSignHash returned 80091234 during size check: status 0x80091234"},
        {0x80090029, false, "NCryptSignHash returned 80090029 during signing: NTE_NOT_SUPPORTED (0x80090029)"},
    };
    for (const auto& c : cases) {
        Fixture f;
        FakeCrypto::Key k{kSoftwareProvider, "k", "u", rsa.key};
        (c.sizeStep ? k.signSizeStatus : k.signStatus) = c.status;
        auto key = f.open(k);
        ASSERT_TRUE(key.ok());
        EXPECT_EQ((*key)->Sign(digest, {"SHA256", false, 0}).error().Text(), c.want);
    }
    // A group that is neither RSA nor ECDSA.
    Fixture f;
    FakeCrypto::Key dsa{kSoftwareProvider, "k", "u", rsa.key};
    dsa.algorithmGroup = "DSA";
    auto key = f.open(dsa);
    ASSERT_TRUE(key.ok()) << key.error().Text();
    EXPECT_EQ((*key)->Sign(digest, {"SHA256", false, 0}).error().Text(), "unsupported algorithm group DSA");
}

TEST(KeySign, EcdsaIsPackedAsDerWithMinimalIntegers) {
    WindowsVersion v(17763);
    const Made& ec = cert("p256");
    const std::string digest = testing::Digest("SHA256", "ecdsa");
    {
        Fixture f;
        KeyPtr key = f.mustOpen(kSoftwareProvider, ec);
        auto sig = key->Sign(digest, {"SHA256", false, 0});
        ASSERT_TRUE(sig.ok()) << sig.error().Text();
        EXPECT_TRUE(testing::VerifyDigest(key->Public().get(), "SHA256", false, digest, *sig));
        const auto calls = f.crypto->SignCalls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_FALSE(calls[1].padding);
        EXPECT_EQ(calls[1].flags, 0u);
    }
    // r with its top bit set gets a leading zero; s with leading zero bytes loses them.
    std::vector<std::uint8_t> raw(64, 0);
    raw[0] = 0x80;
    raw[31] = 0x01;
    raw[62] = 0x7F;
    raw[63] = 0x02;
    Fixture f;
    FakeCrypto::Key k{kSoftwareProvider, "k", "u", ec.key};
    k.signature = raw;
    auto key = f.open(k);
    ASSERT_TRUE(key.ok());
    auto sig = (*key)->Sign(digest, {"SHA256", false, 0});
    ASSERT_TRUE(sig.ok());
    std::string want = "\x30\x27\x02\x21";
    want += '\0';
    want += std::string(reinterpret_cast<const char*>(raw.data()), 32);
    want += "\x02\x02\x7F\x02";
    EXPECT_EQ(*sig, want);

    k.signedSize = 63;
    Fixture g;
    auto shortKey = g.open(k);
    ASSERT_TRUE(shortKey.ok());
    EXPECT_EQ((*shortKey)->Sign(digest, {"SHA256", false, 0}).error().Text(), "invalid length");
}

std::string u32(std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        s.push_back(static_cast<char>(v >> (8 * i)));
    }
    return s;
}

TEST(PublicKeyBlobs, ParsersReportEveryShortAndWrongField) {
    const std::string rsaHeader = u32(0x31415352) + u32(2048) + u32(3) + u32(4) + u32(0) + u32(0);
    struct Case {
        const char* what;
        std::string blob;
        const char* want;
    };
    const Case rsa[] = {
        {"empty", "", "EOF"},
        {"short header", rsaHeader.substr(0, 10), "unexpected EOF"},
        {"ECC magic", u32(0x31534345) + rsaHeader.substr(4), "invalid header magic 31534345"},
        {"exponent of 9 bytes", u32(0x31415352) + u32(2048) + u32(9) + u32(4) + u32(0) + u32(0),
         "unsupported public exponent size (72 bits)"},
        {"no exponent", rsaHeader, "failed to read public exponent (0, EOF)"},
        {"short exponent", rsaHeader + "\x01", "failed to read public exponent (1, unexpected EOF)"},
        {"no modulus", rsaHeader + std::string("\x01\x00\x01", 3), "failed to read modulus (0, EOF)"},
        {"short modulus", rsaHeader + std::string("\x01\x00\x01\xC0\x01", 5),
         "failed to read modulus (2, unexpected EOF)"},
    };
    for (const auto& c : rsa) {
        auto r = UnmarshalRSA(c.blob);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().Text(), c.want) << c.what;
    }
    auto ok = UnmarshalRSA(rsaHeader + std::string("\x01\x00\x01\x00\xC0\x01\x02", 7));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->exponent, std::string("\x01\x00\x01", 3));
    EXPECT_EQ(ok->Bits(), 24);

    const Case ecc[] = {
        {"no header", "", "EOF"},
        {"short header", u32(0x31534345), "unexpected EOF"},
        {"short X", u32(0x31534345) + u32(4) + "abc", "failed to read key X (3, unexpected EOF)"},
        {"no Y", u32(0x31534345) + u32(4) + "abcd", "failed to read key Y (0, EOF)"},
        {"unknown magic, no property", u32(0x12345678) + u32(1) + "ab",
         "unsupported header magic: 12345678 and cannot match the curve by name: unknown curve name"},
    };
    for (const auto& c : ecc) {
        auto r = UnmarshalECC(c.blob);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().Text(), c.want) << c.what;
    }
    // An unknown magic is resolved by the key's curve-name property.
    const std::string odd = u32(0x12345678) + u32(1) + "xy";
    auto byName = UnmarshalECC(odd, 7, [](platform::Handle h, const std::string& p) -> base::Result<std::string> {
        EXPECT_EQ(h, 7u);
        EXPECT_EQ(p, "ECCCurveName");
        auto b = platform::PropertyTextBytes("nistP384");
        return std::string(b.begin(), b.end());
    });
    ASSERT_TRUE(byName.ok());
    EXPECT_EQ(byName->curve, Curve::P384);
    EXPECT_EQ(byName->x, "x");
    auto failing = UnmarshalECC(odd, 7, [](platform::Handle, const std::string&) -> base::Result<std::string> {
        return base::Error::New("gone");
    });
    EXPECT_EQ(failing.error().Text(),
              "unsupported header magic: 12345678 and cannot match the curve by name: unable to determine the curve "
              "property name: gone");
    auto unknownName = UnmarshalECC(odd, 7, [](platform::Handle, const std::string&) -> base::Result<std::string> {
        return std::string("brainpool");
    });
    EXPECT_EQ(unknownName.error().Text(),
              "unsupported header magic: 12345678 and cannot match the curve by name: unknown curve name");
}

TEST(PublicKeyBlobs, ExportedBlobsGiveBackTheKey) {
    for (const char* kind : {"rsa2048", "rsa512", "p256", "p384", "p521"}) {
        const Made& m = cert(kind);
        const bool rsa = std::string(kind).rfind("rsa", 0) == 0;
        auto blob = platform::PublicKeyBlob(m.key.get(), rsa ? "RSAPUBLICBLOB" : "ECCPUBLICBLOB");
        ASSERT_TRUE(blob) << kind;
        EXPECT_FALSE(platform::PublicKeyBlob(m.key.get(), rsa ? "ECCPUBLICBLOB" : "RSAPUBLICBLOB")) << kind;
        const std::string bytes(blob->begin(), blob->end());
        PublicKey pub;
        if (rsa) {
            pub = *UnmarshalRSA(bytes);
        } else {
            pub = *UnmarshalECC(bytes);
        }
        auto pk = ToPKey(pub);
        ASSERT_TRUE(pk.ok()) << kind;
        EXPECT_EQ(EVP_PKEY_eq(pk->get(), m.key.get()), 1) << kind;
    }
}

TEST(NewKey, PropertyAndExportFailuresNameTheStep) {
    WindowsVersion v(17763);
    const Made& rsa = cert("rsa2048");
    const Made& ec = cert("p256");
    struct Case {
        const char* what;
        FakeCrypto::Key key;
        const char* want;
    };
    auto with = [](const Made& m, auto change) {
        FakeCrypto::Key k{kSoftwareProvider, "k", "u", m.key};
        change(k);
        return k;
    };
    const Case cases[] = {
        {"unique name", with(rsa, [](auto& k) { k.propStatus["Unique Name"] = 0x80090029; }),
         "unable to determine key unique name: NCryptGetProperty(Unique Name) returned 80090029 during size check: "
         "NTE_NOT_SUPPORTED (0x80090029)"},
        {"provider handle", with(rsa, [](auto& k) { k.props["Provider Handle"] = {}; }),
         "unable to determine key provider: NCryptGetProperty(Provider Handle) reported a size of 0"},
        {"algorithm group", with(rsa, [](auto& k) { k.propStatus["Algorithm Group"] = 0x80090026; }),
         "unable to determine key algorithm: NCryptGetProperty(Algorithm Group) returned 80090026 during size "
         "check: NTE_INVALID_HANDLE (0x80090026)"},
        {"RSA blob",
         with(rsa,
              [](auto& k) {
                  k.blob = std::vector<std::uint8_t>{1, 2, 3, 4};
              }),
         "failed to unmarshal RSA public key: unexpected EOF"},
        {"ECC export",
         with(ec,
              [](auto& k) {
                  k.algorithmGroup = "ECDSA";
                  k.key = cert("rsa2048").key;
              }),
         "failed to export ECC public key: NCryptExportKey returned 80090029 during size check: NTE_NOT_SUPPORTED "
         "(0x80090029)"},
        {"ECC blob",
         with(ec,
              [](auto& k) {
                  k.blob = std::vector<std::uint8_t>(8, 0);
                  k.propStatus["ECCCurveName"] = 0x80090029;
              }),
         "failed to unmarshal ECC public key: unsupported header magic: 0 and cannot match the curve by name: "
         "unable to determine the curve property name: NCryptGetProperty(ECCCurveName) returned 80090029 during "
         "size check: NTE_NOT_SUPPORTED (0x80090029)"},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto key = f.open(c.key);
        ASSERT_FALSE(key.ok()) << c.what;
        EXPECT_EQ(key.error().Text(), c.want) << c.what;
    }
}

TEST(NewKey, SoftwareKeyFilesAreLocatedByKindAndModificationTime) {
    const base::Time t = base::Time::Unix(1700000000);
    const std::string app = "/a";
    const std::string prog = "/p";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, base::Time>> files;
        std::string container;
        std::string legacy;
        bool printed;
    };
    const std::string u = "uniq";
    const Case cases[] = {
        {"machine CNG with a legacy file 299 s older",
         {{prog + "/Microsoft/Crypto/Keys/" + u, t},
          {prog + "/Microsoft/Crypto/RSA/MachineKeys/a-old", base::Time::Unix(1700000000 - 301)},
          {prog + "/Microsoft/Crypto/RSA/MachineKeys/b-near", base::Time::Unix(1700000000 - 299)}},
         prog + "/Microsoft/Crypto/Keys/" + u,
         prog + "/Microsoft/Crypto/RSA/MachineKeys/b-near",
         false},
        {"user CNG without legacy match",
         {{app + "/Microsoft/Crypto/Keys/" + u, t},
          {app + "/Microsoft/Crypto/RSA/S-1-5-21-7-1001/x", base::Time::Unix(1700000000 + 301)}},
         app + "/Microsoft/Crypto/Keys/" + u,
         "",
         false},
        {"user legacy with its CNG file",
         {{app + "/Microsoft/Crypto/RSA/S-1-5-21-7-1001/" + u, t},
          {app + "/Microsoft/Crypto/Keys/cng", base::Time::Unix(1700000000 + 200)}},
         app + "/Microsoft/Crypto/Keys/cng",
         app + "/Microsoft/Crypto/RSA/S-1-5-21-7-1001/" + u,
         false},
        {"machine legacy without CNG file",
         {{prog + "/Microsoft/Crypto/RSA/MachineKeys/" + u, t}, {prog + "/Microsoft/Crypto/Keys/", t}},
         "",
         prog + "/Microsoft/Crypto/RSA/MachineKeys/" + u,
         true},
        {"no file at all", {}, "", "", true},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.crypto->AddProvider(kSoftwareProvider, {platform::kNcryptImplSoftwareFlag});
        f.crypto->SetEnv("AppData", app);
        f.crypto->SetEnv("ProgramData", prog);
        for (const auto& [path, time] : c.files) {
            f.crypto->AddFile(path, time);
        }
        ::testing::internal::CaptureStdout();
        auto key = f.open({kSoftwareProvider, "k", u, cert("p256").key});
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(key.ok()) << c.what << ": " << key.error().Text();
        EXPECT_EQ((*key)->Container, c.container) << c.what;
        EXPECT_EQ((*key)->LegacyContainer, c.legacy) << c.what;
        EXPECT_EQ(out, c.printed ? "Can't find container for key uniq\r\n" : "") << c.what;
    }
    // A user that cannot be determined, and one without a SID.
    Fixture f;
    f.crypto->SetUser(base::Error::New("no passwd entry"));
    auto k = f.open({kSoftwareProvider, "k", u, cert("p256").key});
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(UserSID(*f.crypto).error().Text(), "could not determine the user: no passwd entry");
    f.crypto->SetUser(std::make_pair(std::string("bob"), std::string()));
    EXPECT_EQ(UserSID(*f.crypto).error().Text(), "SID for \"bob\" was blank");
}

TEST(OSVersion, ReadOnceAndParsedWithinRange) {
    struct Case {
        std::string build;
        std::uint32_t major;
        int want;
        bool pssFlags;
    };
    const Case cases[] = {
        {"17763", 10, 17763, true}, {"16299", 10, 16299, true}, {"16298", 10, 16298, false},
        {"99999", 10, 32767, true}, {"abc", 10, 0, false},      {"22000", 6, 22000, false},
    };
    for (const auto& c : cases) {
        auto reg = std::make_shared<platform::MemoryRegistry>();
        reg->Set("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentMajorVersionNumber", c.major);
        reg->Set("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuild", c.build);
        platform::SetCurrentRegistry(reg);
        ResetOSVersionForTesting();
        EXPECT_EQ(CurrentOSVersion().build, c.want) << c.build;
        EXPECT_EQ(TpmPSSFlagsAllowed(), c.pssFlags) << c.build;
        EXPECT_EQ(reg->Opened(), 1);
        EXPECT_EQ(reg->Closed(), 1);
        (void)CurrentOSVersion();
        EXPECT_EQ(reg->Opened(), 1) << "read once";
    }
    platform::SetCurrentRegistry(std::make_shared<platform::MemoryRegistry>());
    ResetOSVersionForTesting();
    EXPECT_EQ(CurrentOSVersion().major, 0u);
    EXPECT_FALSE(TpmPSSFlagsAllowed());
}

}  // namespace
}  // namespace kelvane::certtostore
