#include "certtostore/key.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstdio>
#include <mutex>
#include <optional>

#include "base/sprintf.h"
#include "platform/registry.h"

namespace kelvane::certtostore {

namespace {

// Largest property, blob or signature this layer accepts from a provider.
constexpr std::uint32_t kMaxPlatformValue = 1 << 16;

constexpr const char* kVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

struct HashInfo {
    const char* name;  // as the padding information names it
    int size;
};

std::optional<HashInfo> hashInfo(const std::string& hash) {
    if (hash == "SHA1") {
        return HashInfo{"SHA1", 20};
    }
    if (hash == "SHA256") {
        return HashInfo{"SHA256", 32};
    }
    if (hash == "SHA384") {
        return HashInfo{"SHA384", 48};
    }
    if (hash == "SHA512") {
        return HashInfo{"SHA512", 64};
    }
    return std::nullopt;
}

std::u16string wide(const std::string& ascii) { return platform::ToUTF16(ascii).value_or(u""); }

// Reads from a byte string the way a stream reader reports a short read: "EOF" when nothing was left,
// "unexpected EOF" when part of it was.
class blobReader {
  public:
    explicit blobReader(std::string_view data) : data_(data) {}
    /// Reads a header of n bytes as one unit, as a structure read does.
    base::Error Header(std::size_t n) {
        if (data_.size() < n) {
            const bool none = data_.empty();
            data_ = {};
            return base::Error::New(none ? "EOF" : "unexpected EOF");
        }
        header_ = data_.substr(0, n);
        data_.remove_prefix(n);
        return {};
    }
    /// The next 32-bit field of the header.
    std::uint32_t Field() {
        std::uint32_t out = 0;
        for (int i = 3; i >= 0; --i) {
            out = (out << 8) | static_cast<unsigned char>(header_[static_cast<std::size_t>(i)]);
        }
        header_.remove_prefix(4);
        return out;
    }
    /// n bytes; on a short read the count that was there and the reader's error.
    base::Error Bytes(std::uint32_t n, std::string& out, std::size_t& got) {
        if (data_.size() < n) {
            got = data_.size();
            data_ = {};
            return base::Error::New(got == 0 ? "EOF" : "unexpected EOF");
        }
        out.assign(data_.substr(0, n));
        got = n;
        data_.remove_prefix(n);
        return {};
    }

  private:
    std::string_view data_;
    std::string_view header_;
};

// A DER element: tag, definite length (short or long form), content.
std::string derElement(char tag, const std::string& content) {
    std::string out(1, tag);
    if (content.size() < 0x80) {
        out.push_back(static_cast<char>(content.size()));
    } else {
        std::string n;
        for (std::size_t v = content.size(); v > 0; v >>= 8) {
            n.insert(n.begin(), static_cast<char>(v & 0xFF));
        }
        out.push_back(static_cast<char>(0x80 | n.size()));
        out += n;
    }
    return out + content;
}

// DER of a non-negative INTEGER from big-endian unsigned bytes: leading zeros dropped, one zero added before
// a set top bit.
std::string derInteger(std::string_view bytes) {
    while (bytes.size() > 1 && bytes.front() == '\0') {
        bytes.remove_prefix(1);
    }
    std::string content;
    if (bytes.empty() || (static_cast<unsigned char>(bytes.front()) & 0x80) != 0) {
        content.push_back('\0');
    }
    content.append(bytes);
    return derElement('\x02', content);
}

base::Error rsaStatus(platform::Status st, bool sizeStep) {
    switch (st) {
        case platform::kStatusSuccess:
            return {};
        case platform::kNteNoSigning:
            return base::Error::New(
                "NCryptSignHash - The key represented by the handle parameter does not support signing.");
        case platform::kNteBadFlags:
            return base::Error::New("NCryptSignHash - The dwFlags parameter contains a value that is not valid.");
        case platform::kNteNoMemory:
            return base::Error::New("NCryptSignHash - A memory allocation failure occurred.");
        case platform::kNteInvalidHandle:
            return base::Error::New("NCryptSignHash - The handle parameter is not valid.");
        case platform::kNteInvalidParameter:
            return base::Error::New("NCryptSignHash - One or more parameters are not valid.");
        default:
            return sizeStep
                       ? base::Errorf("NCryptSignHash returned %X during size check: %v", st, platform::StatusError(st))
                       : base::Errorf("NCryptSignHash returned %X during signing: %v", st, platform::StatusError(st));
    }
}

base::Result<std::string> exportKey(platform::Crypto& crypto, platform::Handle handle, const std::string& blobType) {
    const std::u16string type = wide(blobType);
    const auto size = crypto.NCryptExportKey(handle, 0, type, nullptr, 0, 0);
    if (size.status != 0) {
        return base::Errorf("NCryptExportKey returned %X during size check: %v", size.status,
                            platform::StatusError(size.status));
    }
    if (size.size == 0 || size.size > kMaxPlatformValue) {
        return base::Errorf("NCryptExportKey reported a blob size of %d", size.size);
    }
    std::string buf(size.size, '\0');
    const auto got = crypto.NCryptExportKey(handle, 0, type, reinterpret_cast<std::uint8_t*>(buf.data()), size.size, 0);
    if (got.status != 0) {
        return base::Errorf("NCryptExportKey returned %X during export: %v", got.status,
                            platform::StatusError(got.status));
    }
    return buf;
}

struct schemeRow {
    bool rsa;
    std::uint16_t scheme;
    int hashSize;
    bool tpm;
    std::optional<Curve> curve;
};

// The table of schemes a key may serve, in preference order.
constexpr schemeRow kPossibleSignatureAlgs[] = {
    {true, kRSAPKCS1SHA1, 20, false, std::nullopt},     {true, kRSAPKCS1SHA256, 32, true, std::nullopt},
    {true, kRSAPKCS1SHA384, 48, true, std::nullopt},    {true, kRSAPKCS1SHA512, 64, true, std::nullopt},
    {true, kRSAPSSRSAESHA256, 32, true, std::nullopt},  {true, kRSAPSSRSAESHA384, 48, false, std::nullopt},
    {true, kRSAPSSRSAESHA512, 64, false, std::nullopt}, {false, kECDSASHA1, 20, true, std::nullopt},
    {false, kECDSAP256SHA256, 32, true, Curve::P256},   {false, kECDSAP384SHA384, 48, false, Curve::P384},
    {false, kECDSAP521SHA512, 64, false, Curve::P521},
};

bool isPKCS1v15HashSupported(int hashSize, int keyBytes) {
    const int minimum = hashSize == 20 ? hashSize + 26 : hashSize + 30;
    return minimum < keyBytes;
}

bool isPSSHashSupported(int hashSize, int keyBytes, bool pssSupported) {
    return pssSupported && 2 * hashSize + 2 < keyBytes;
}

bool isRsaSupported(std::uint16_t scheme, int hashSize, int keyBytes, bool pssSupported) {
    switch (scheme) {
        case kRSAPKCS1SHA1:
        case kRSAPKCS1SHA256:
        case kRSAPKCS1SHA384:
        case kRSAPKCS1SHA512:
            return isPKCS1v15HashSupported(hashSize, keyBytes);
        case kRSAPSSRSAESHA256:
        case kRSAPSSRSAESHA384:
        case kRSAPSSRSAESHA512:
            return isPSSHashSupported(hashSize, keyBytes, pssSupported);
        default:
            return false;
    }
}

bool isTpmPSsSupported(const Key* key) {
    if (key == nullptr || !TpmPSSFlagsAllowed()) {
        return false;
    }
    auto salt = key->PropertyUint32(kPropPSSSaltSize);
    return salt.ok() && *salt == platform::kTpmPssSaltSizeHashSize;
}

std::optional<Curve> curveOf(EVP_PKEY* k) {
    char group[64] = {0};
    std::size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) {
        return std::nullopt;
    }
    const std::string g = group;
    if (g == "prime256v1" || g == "P-256") {
        return Curve::P256;
    }
    if (g == "secp384r1" || g == "P-384") {
        return Curve::P384;
    }
    if (g == "secp521r1" || g == "P-521") {
        return Curve::P521;
    }
    return std::nullopt;
}

int fieldBytes(Curve c) { return c == Curve::P256 ? 32 : c == Curve::P384 ? 48 : 66; }
const char* groupName(Curve c) { return c == Curve::P256 ? "P-256" : c == Curve::P384 ? "P-384" : "P-521"; }

std::mutex gVersionMu;
std::optional<OSVersion> gVersion;

OSVersion readOSVersion() {
    OSVersion v;
    auto key = platform::CurrentRegistry()->OpenLocalMachineKey(kVersionKey);
    if (!key) {
        return v;
    }
    v.major = (*key)->GetIntegerValue("CurrentMajorVersionNumber").value_or(0);
    v.minor = (*key)->GetIntegerValue("CurrentMinorVersionNumber").value_or(0);
    if (auto build = (*key)->GetStringValue("CurrentBuild")) {
        // A decimal number within the 16-bit signed range, saturated; anything else is 0.
        const std::string& t = *build;
        std::size_t i = 0;
        const bool neg = !t.empty() && (t[0] == '-' || t[0] == '+') ? (i = 1, t[0] == '-') : false;
        long long n = 0;
        bool ok = i < t.size();
        for (; i < t.size() && ok; ++i) {
            if (t[i] < '0' || t[i] > '9') {
                ok = false;
            } else if (n <= 40000) {
                n = n * 10 + (t[i] - '0');
            }
        }
        if (ok) {
            n = neg ? -n : n;
            v.build = static_cast<int>(n > 32767 ? 32767 : n < -32768 ? -32768 : n);
        }
    }
    (void)(*key)->Close();
    return v;
}

}  // namespace

std::string SignatureSchemeNames(const std::vector<std::uint16_t>& schemes) {
    static const std::pair<std::uint16_t, const char*> kNames[] = {
        {kRSAPKCS1SHA1, "rsa_pkcs1_sha1"},
        {kRSAPKCS1SHA256, "rsa_pkcs1_sha256"},
        {kRSAPKCS1SHA384, "rsa_pkcs1_sha384"},
        {kRSAPKCS1SHA512, "rsa_pkcs1_sha512"},
        {kRSAPSSRSAESHA256, "rsa_pss_rsae_sha256"},
        {kRSAPSSRSAESHA384, "rsa_pss_rsae_sha384"},
        {kRSAPSSRSAESHA512, "rsa_pss_rsae_sha512"},
        {kECDSASHA1, "ECDSA+SHA1"},  // the TLS layer has no name of its own for this one
        {kECDSAP256SHA256, "ecdsa_secp256r1_sha256"},
        {kECDSAP384SHA384, "ecdsa_secp384r1_sha384"},
        {kECDSAP521SHA512, "ecdsa_secp521r1_sha512"},
        {kEd25519, "ed25519"},
    };
    std::string out;
    for (std::uint16_t s : schemes) {
        for (const auto& [code, name] : kNames) {
            if (code == s) {
                if (!out.empty()) {
                    out += ':';
                }
                out += name;
                break;
            }
        }
    }
    return out;
}

int RSAPublicKey::Bits() const {
    std::string_view m = modulus;
    while (!m.empty() && m.front() == '\0') {
        m.remove_prefix(1);
    }
    if (m.empty()) {
        return 0;
    }
    int top = 0;
    for (auto b = static_cast<unsigned char>(m.front()); b != 0; b >>= 1) {
        ++top;
    }
    return static_cast<int>((m.size() - 1) * 8) + top;
}

base::Result<RSAPublicKey> UnmarshalRSA(std::string_view blob) {
    blobReader r(blob);
    std::uint32_t magic = 0;
    std::uint32_t bitLength = 0;
    std::uint32_t cbPublicExp = 0;
    std::uint32_t cbModulus = 0;
    std::uint32_t cbPrime1 = 0;
    std::uint32_t cbPrime2 = 0;
    if (auto err = r.Header(24)) {
        return err;
    }
    for (std::uint32_t* f : {&magic, &bitLength, &cbPublicExp, &cbModulus, &cbPrime1, &cbPrime2}) {
        *f = r.Field();
    }
    if (magic != platform::kRsaPublicMagic) {
        return base::Errorf("invalid header magic %x", magic);
    }
    if (cbPublicExp >= 9) {
        return base::Errorf("unsupported public exponent size (%d bits)", static_cast<std::uint64_t>(cbPublicExp) * 8);
    }
    RSAPublicKey key;
    std::size_t got = 0;
    if (auto err = r.Bytes(cbPublicExp, key.exponent, got)) {
        return base::Errorf("failed to read public exponent (%d, %v)", got, err);
    }
    if (auto err = r.Bytes(cbModulus, key.modulus, got)) {
        return base::Errorf("failed to read modulus (%d, %v)", got, err);
    }
    return key;
}

base::Result<ECDSAPublicKey> UnmarshalECC(std::string_view blob, platform::Handle handle, const PropGetter& getter) {
    blobReader r(blob);
    std::uint32_t magic = 0;
    std::uint32_t cbKey = 0;
    if (auto err = r.Header(8)) {
        return err;
    }
    magic = r.Field();
    cbKey = r.Field();
    ECDSAPublicKey key;
    switch (magic) {
        case platform::kEcdsaP256PublicMagic:
            key.curve = Curve::P256;
            break;
        case platform::kEcdsaP384PublicMagic:
            key.curve = Curve::P384;
            break;
        case platform::kEcdsaP521PublicMagic:
            key.curve = Curve::P521;
            break;
        default: {
            base::Error why;
            if (!getter) {
                why = base::Error::New("unknown curve name");
            } else if (auto name = getter(handle, kPropECCCurveName); !name) {
                why = base::Errorf("unable to determine the curve property name: %v", name.error());
            } else {
                const std::string n = PropertyText(*name);
                if (n == "nistP256") {
                    key.curve = Curve::P256;
                } else if (n == "nistP384") {
                    key.curve = Curve::P384;
                } else if (n == "nistP521") {
                    key.curve = Curve::P521;
                } else {
                    why = base::Error::New("unknown curve name");
                }
            }
            if (why) {
                return base::Errorf("unsupported header magic: %x and cannot match the curve by name: %v", magic, why);
            }
        }
    }
    std::size_t got = 0;
    if (auto err = r.Bytes(cbKey, key.x, got)) {
        return base::Errorf("failed to read key X (%d, %v)", got, err);
    }
    if (auto err = r.Bytes(cbKey, key.y, got)) {
        return base::Errorf("failed to read key Y (%d, %v)", got, err);
    }
    return key;
}

base::Result<net::PKeyPtr> ToPKey(const PublicKey& key) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    if (bld == nullptr) {
        return base::Error::New("public key: out of memory");
    }
    const char* type = nullptr;
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    std::string point;
    bool ok = true;
    if (const auto* rsa = std::get_if<RSAPublicKey>(&key)) {
        type = "RSA";
        n = BN_bin2bn(reinterpret_cast<const unsigned char*>(rsa->modulus.data()),
                      static_cast<int>(rsa->modulus.size()), nullptr);
        e = BN_bin2bn(reinterpret_cast<const unsigned char*>(rsa->exponent.data()),
                      static_cast<int>(rsa->exponent.size()), nullptr);
        ok = n != nullptr && e != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
             OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1;
    } else if (const auto* ec = std::get_if<ECDSAPublicKey>(&key)) {
        type = "EC";
        const auto fb = static_cast<std::size_t>(fieldBytes(ec->curve));
        auto pad = [fb](std::string_view v) -> std::optional<std::string> {
            while (v.size() > fb && v.front() == '\0') {
                v.remove_prefix(1);
            }
            if (v.size() > fb) {
                return std::nullopt;
            }
            return std::string(fb - v.size(), '\0') + std::string(v);
        };
        auto x = pad(ec->x);
        auto y = pad(ec->y);
        ok = x && y;
        if (ok) {
            point = "\x04" + *x + *y;
            ok = OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, groupName(ec->curve), 0) == 1 &&
                 OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1;
        }
    } else {
        ok = false;
    }
    OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
    EVP_PKEY* pkey = nullptr;
    if (params != nullptr) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
        if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
            EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) {
            pkey = nullptr;
        }
        EVP_PKEY_CTX_free(ctx);
    }
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    if (pkey == nullptr) {
        return base::Error::New("public key: not a valid RSA or ECDSA key");
    }
    return net::WrapPKey(pkey);
}

base::Result<std::string> GetProperty(platform::Crypto& crypto, platform::Handle handle, const std::string& property) {
    const std::u16string name = wide(property);
    const auto size = crypto.NCryptGetProperty(handle, name, nullptr, 0, 0);
    if (size.status != 0) {
        return base::Errorf("NCryptGetProperty(%v) returned %X during size check: %v", property, size.status,
                            platform::StatusError(size.status));
    }
    if (size.size == 0 || size.size > kMaxPlatformValue) {
        return base::Errorf("NCryptGetProperty(%v) reported a size of %d", property, size.size);
    }
    std::string buf(size.size, '\0');
    const auto got = crypto.NCryptGetProperty(handle, name, reinterpret_cast<std::uint8_t*>(buf.data()), size.size, 0);
    if (got.status != 0) {
        return base::Errorf("NCryptGetProperty %v returned %X during export: %v", property, got.status,
                            platform::StatusError(got.status));
    }
    return buf;
}

std::string PropertyText(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c != '\0') {
            out.push_back(c);
        }
    }
    return out;
}

base::Result<std::uint64_t> PropertyHandle(std::string_view value) {
    if (value.empty()) {
        return base::Error::New("empty result");
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8 && i < value.size(); ++i) {
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(value[i])) << (8 * i);
    }
    return v;
}

base::Result<std::uint32_t> PropertyUint32(std::string_view value) {
    if (value.empty()) {
        return base::Error::New("empty result");
    }
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4 && i < value.size(); ++i) {
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(value[i])) << (8 * i);
    }
    return v;
}

Key::Key(platform::Handle handle, std::string provider, platform::CertContextPtr context, platform::CryptoPtr crypto,
         PropGetter getter)
    : handle_(handle),
      provider_(std::move(provider)),
      context_(std::move(context)),
      crypto_(std::move(crypto)),
      propGetter_(std::move(getter)) {}

base::Result<std::shared_ptr<Key>> Key::NewKey(platform::Handle handle, std::string provider,
                                               platform::CertContextPtr context, platform::CryptoPtr crypto,
                                               PropGetter getter) {
    if (!crypto) {
        crypto = platform::CurrentCrypto();
    }
    if (!getter) {
        getter = [c = crypto.get()](platform::Handle h, const std::string& p) { return GetProperty(*c, h, p); };
    }
    std::shared_ptr<Key> k(new Key(handle, std::move(provider), std::move(context), crypto, std::move(getter)));

    auto unique = k->propGetter_(handle, kPropUniqueName);
    if (!unique) {
        return base::Errorf("unable to determine key unique name: %v", unique.error());
    }
    k->ContainerID = PropertyText(*unique);

    auto provValue = k->propGetter_(handle, kPropProviderHandle);
    auto prov = provValue ? PropertyHandle(*provValue) : base::Result<std::uint64_t>(provValue.error());
    if (!prov) {
        return base::Errorf("unable to determine key provider: %v", prov.error());
    }
    auto impl = k->propGetter_(*prov, kPropImplType);
    auto implType = impl ? certtostore::PropertyUint32(*impl) : base::Result<std::uint32_t>(impl.error());
    (void)crypto->NCryptFreeObject(*prov);
    if (!implType) {
        return base::Errorf("unable to determine provider implementation: %v", implType.error());
    }
    if (*implType == platform::kNcryptImplSoftwareFlag) {
        if (k->locateFiles()) {
            const std::string line = "Can't find container for key " + k->ContainerID + "\r\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        }
    }

    auto group = k->propGetter_(handle, kPropAlgorithmGroup);
    if (!group) {
        return base::Errorf("unable to determine key algorithm: %v", group.error());
    }
    k->AlgorithmGroup = PropertyText(*group);

    if (k->AlgorithmGroup == "ECDSA") {
        auto blob = exportKey(*crypto, handle, kECCPublicBlob);
        if (!blob) {
            return base::Errorf("failed to export ECC public key: %v", blob.error());
        }
        auto pub = UnmarshalECC(*blob, handle, k->propGetter_);
        if (!pub) {
            return base::Errorf("failed to unmarshal ECC public key: %v", pub.error());
        }
        k->pub_ = std::move(*pub);
    } else {
        auto blob = exportKey(*crypto, handle, kRSAPublicBlob);
        if (!blob) {
            return base::Errorf("failed to export %v public key: %v", k->AlgorithmGroup, blob.error());
        }
        auto pub = UnmarshalRSA(*blob);
        if (!pub) {
            return base::Errorf("failed to unmarshal %v public key: %v", k->AlgorithmGroup, pub.error());
        }
        k->pub_ = std::move(*pub);
    }
    if (auto pk = ToPKey(k->pub_)) {
        k->pubKey_ = *pk;
    }
    return k;
}

base::Error Key::Close() {
    if (context_) {
        crypto_->CertFreeCertificateContext(context_);
        return {};
    }
    if (platform::Status st = crypto_->NCryptFreeObject(handle_); st != 0) {
        return base::Errorf("NCryptFreeObject returned %X: %v", st, platform::StatusError(st));
    }
    return {};
}

base::Result<std::uint32_t> Key::PropertyUint32(const std::string& property) const {
    auto v = propGetter_(handle_, property);
    if (!v) {
        return v.error();
    }
    return certtostore::PropertyUint32(*v);
}

base::Result<std::string> Key::Sign(std::string_view digest, const SignerOpts& opts) const {
    if (digest.empty()) {
        return base::Error::New("empty digest");
    }
    if (AlgorithmGroup == "RSA") {
        auto h = hashInfo(opts.hash);
        if (!h) {
            return base::Errorf("unsupported RSA hash algorithm %v", opts.hash);
        }
        platform::SignPadding pad;
        pad.algId = wide(h->name);
        std::uint32_t flags = platform::kBcryptPadPkcs1;
        if (opts.pss) {
            int salt = opts.saltLength;
            if (salt == kPSSSaltLengthEqualsHash) {
                salt = h->size;
            } else if (salt == kPSSSaltLengthAuto) {
                const auto* rsa = std::get_if<RSAPublicKey>(&pub_);
                if (rsa == nullptr) {
                    return base::Error::New("invalid public key type");
                }
                salt = (rsa->Bits() + 6) / 8 - h->size - 2;
            }
            pad.kind = platform::SignPadding::Kind::Pss;
            pad.saltLength = static_cast<std::uint32_t>(salt);
            flags = platform::kBcryptPadPss;
            if (provider_ == platform::kPlatformProvider && TpmPSSFlagsAllowed()) {
                flags |= platform::kNcryptTpmPadPssIgnoreSalt;
            }
        } else {
            pad.kind = platform::SignPadding::Kind::Pkcs1;
        }
        return signRSA(digest, pad, flags);
    }
    if (AlgorithmGroup == "ECDSA") {
        return signECDSA(digest);
    }
    return base::Errorf("unsupported algorithm group %v", AlgorithmGroup);
}

base::Result<std::string> Key::signRSA(std::string_view digest, const platform::SignPadding& padding,
                                       std::uint32_t flags) const {
    const auto* d = reinterpret_cast<const std::uint8_t*>(digest.data());
    const auto dlen = static_cast<std::uint32_t>(digest.size());
    const auto size = crypto_->NCryptSignHash(handle_, &padding, d, dlen, nullptr, 0, flags);
    if (auto err = rsaStatus(size.status, true)) {
        return err;
    }
    if (size.size == 0 || size.size > kMaxPlatformValue) {
        return base::Errorf("NCryptSignHash reported a signature size of %d", size.size);
    }
    std::string sig(size.size, '\0');
    const auto got = crypto_->NCryptSignHash(handle_, &padding, d, dlen, reinterpret_cast<std::uint8_t*>(sig.data()),
                                             size.size, flags);
    if (auto err = rsaStatus(got.status, false)) {
        return err;
    }
    sig.resize(std::min(got.size, size.size));
    return sig;
}

base::Result<std::string> Key::signECDSA(std::string_view digest) const {
    const auto* d = reinterpret_cast<const std::uint8_t*>(digest.data());
    const auto dlen = static_cast<std::uint32_t>(digest.size());
    const auto size = crypto_->NCryptSignHash(handle_, nullptr, d, dlen, nullptr, 0, 0);
    if (size.status != 0) {
        return base::Errorf("NCryptSignHash returned %X during size check: %v", size.status,
                            platform::StatusError(size.status));
    }
    if (size.size == 0 || size.size > kMaxPlatformValue) {
        return base::Errorf("NCryptSignHash reported a signature size of %d", size.size);
    }
    std::string raw(size.size, '\0');
    const auto got =
        crypto_->NCryptSignHash(handle_, nullptr, d, dlen, reinterpret_cast<std::uint8_t*>(raw.data()), size.size, 0);
    if (got.status != 0) {
        return base::Errorf("NCryptSignHash returned %X during signing: %v", got.status,
                            platform::StatusError(got.status));
    }
    if (got.size != size.size) {
        return base::Error::New("invalid length");
    }
    const std::size_t half = raw.size() / 2;
    const std::string_view rs(raw);
    return derElement('\x30', derInteger(rs.substr(0, half)) + derInteger(rs.substr(half, half)));
}

base::Error Key::locateFiles() {
    auto sid = UserSID(*crypto_);
    if (!sid) {
        return base::Errorf("unable to determine user SID: %v", sid.error());
    }
    const std::string appData = crypto_->Getenv("AppData");
    const std::string programData = crypto_->Getenv("ProgramData");
    const std::string userCNG = appData + "/Microsoft/Crypto/Keys/";
    const std::string userLegacy = appData + "/Microsoft/Crypto/RSA/" + *sid + "/";
    const std::string machineCNG = programData + "/Microsoft/Crypto/Keys/";
    const std::string machineLegacy = programData + "/Microsoft/Crypto/RSA/MachineKeys/";

    struct Choice {
        const std::string* dir;
        bool legacy;
        const std::string* cngDir;
        const std::string* legacyDir;
    };
    const Choice order[] = {
        {&userLegacy, true, &userCNG, &userLegacy},
        {&userCNG, false, &userCNG, &userLegacy},
        {&machineLegacy, true, &machineCNG, &machineLegacy},
        {&machineCNG, false, &machineCNG, &machineLegacy},
    };
    const Choice* found = nullptr;
    for (const auto& c : order) {
        if (crypto_->Stat(*c.dir + ContainerID).exists) {
            found = &c;
            break;
        }
    }
    if (found == nullptr) {
        return base::Errorf("unexpected key type %q", "");
    }
    // The entry of dir whose modification time lies within five minutes of keyFile's.
    auto match = [this](const std::string& keyFile, const std::string& dir) -> base::Result<std::string> {
        const platform::FileStat st = crypto_->Stat(keyFile);
        if (!st.exists) {
            return base::Errorf("unable to determine key creation date: %v",
                                base::Errorf("stat %s: no such file or directory", keyFile));
        }
        auto names = crypto_->ReadDirNames(dir);
        if (!names) {
            return base::Errorf("unable to locate search directory: %v", names.error());
        }
        for (const auto& n : *names) {
            const platform::FileStat e = crypto_->Stat(dir + n);
            if (!e.exists) {
                continue;
            }
            const auto diff = std::chrono::duration_cast<std::chrono::seconds>(st.modTime.Sub(e.modTime)).count();
            if (diff >= -300 && diff <= 299) {
                return dir + n;
            }
        }
        return std::string();
    };
    if (!found->legacy) {
        Container = *found->cngDir + ContainerID;
        auto legacy = match(Container, *found->legacyDir);
        if (!legacy) {
            return base::Errorf("error locating legacy key: %v", legacy.error());
        }
        LegacyContainer = *legacy;
        return {};
    }
    LegacyContainer = *found->legacyDir + ContainerID;
    auto cng = match(LegacyContainer, *found->cngDir);
    if (!cng) {
        return base::Errorf("unable to locate CNG key: %v", cng.error());
    }
    if (cng->empty()) {
        return base::Error::New("CNG key was empty");
    }
    Container = *cng;
    return {};
}

std::vector<std::uint16_t> SignatureAlgorithms(const std::string& provider, X509* cert, const Key* key) {
    std::vector<std::uint16_t> out;
    EVP_PKEY* certKey = cert != nullptr ? X509_get0_pubkey(cert) : nullptr;
    if (certKey == nullptr) {
        return out;
    }
    const bool certRSA = EVP_PKEY_is_a(certKey, "RSA") == 1;
    const bool certEC = EVP_PKEY_is_a(certKey, "EC") == 1;
    const bool tpm = provider == platform::kPlatformProvider;
    const bool pssSupported = !tpm || isTpmPSsSupported(key);
    // The size rule looks at the key's own modulus when the key is RSA.
    int keyBytes = EVP_PKEY_get_bits(certKey) / 8;
    if (key != nullptr) {
        if (const auto* rsa = std::get_if<RSAPublicKey>(&key->PublicValue())) {
            keyBytes = rsa->Bits() / 8;
        }
    }
    const std::optional<Curve> curve = certEC ? curveOf(certKey) : std::nullopt;
    for (const auto& row : kPossibleSignatureAlgs) {
        if ((row.rsa && !certRSA) || (!row.rsa && !certEC)) {
            continue;
        }
        if (tpm && !row.tpm) {
            continue;
        }
        if (row.rsa && !isRsaSupported(row.scheme, row.hashSize, keyBytes, pssSupported)) {
            continue;
        }
        if (!row.rsa && row.curve && curve != row.curve) {
            continue;
        }
        out.push_back(row.scheme);
    }
    return out;
}

OSVersion CurrentOSVersion() {
    std::lock_guard lock(gVersionMu);
    if (!gVersion) {
        gVersion = readOSVersion();
    }
    return *gVersion;
}

void ResetOSVersionForTesting() {
    std::lock_guard lock(gVersionMu);
    gVersion.reset();
}

bool TpmPSSFlagsAllowed() {
    const OSVersion v = CurrentOSVersion();
    return !(v.major < 10 || (v.major == 10 && v.build < 16299));
}

base::Result<std::string> UserSID(platform::Crypto& crypto) {
    auto user = crypto.CurrentUser();
    if (!user) {
        return base::Errorf("could not determine the user: %v", user.error());
    }
    if (user->second.empty()) {
        return base::Errorf("SID for %q was blank", user->first);
    }
    return user->second;
}

}  // namespace kelvane::certtostore
