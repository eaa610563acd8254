#include "platform/file_crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <variant>

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/sprintf.h"
#include "platform/environment.h"
#include "platform/fallback_log.h"
#include "platform/key_ops.h"
#include "platform/read_file.h"
#include "platform/registry.h"
#include "platform/sys_error.h"

namespace kelvane::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxCertFile = 1 << 20;
constexpr std::size_t kMaxKeyFile = 64 << 10;
constexpr int kMaxChainLength = 10;

std::mutex gRootMu;
std::string gRoot;

using X509Own = std::shared_ptr<X509>;
using PKeyOwn = std::shared_ptr<EVP_PKEY>;

X509Own ownX509(X509* x) { return X509Own(x, X509_free); }
PKeyOwn ownPKey(EVP_PKEY* k) { return PKeyOwn(k, EVP_PKEY_free); }

std::string openSSLReason() {
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    const char* r = e != 0 ? ERR_reason_error_string(e) : nullptr;
    return r != nullptr ? r : "malformed";
}

// Writes a new file (never replacing one) with owner-only access.
base::Error writeNew(const std::string& path, const std::string& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return SysError("create", path, errno);
    }
    std::size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int e = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return SysError("write", path, e);
        }
        off += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        return SysError("close", path, errno);
    }
    return {};
}

base::Error mkdirs(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        return base::Errorf("mkdir %s: %s", dir, ec.message());
    }
    return {};
}

std::string sha1(std::string_view data) { return SHA1Hash(data); }

std::string der(X509* x) {
    unsigned char* p = nullptr;
    const int n = i2d_X509(x, &p);
    std::string out;
    if (n > 0) {
        out.assign(reinterpret_cast<char*>(p), static_cast<std::size_t>(n));
    }
    OPENSSL_free(p);
    return out;
}

std::string oneLine(const X509_NAME* name) {
    char buf[512];
    X509_NAME_oneline(name, buf, sizeof buf);
    return buf;
}

// A store or key name used as a path element: no separators, no controls, not "." or "..".
bool safeName(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) {
        return false;
    }
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20; });
}

std::string locationDir(std::uint32_t location) {
    return location == kCertSystemStoreLocalMachine ? "LocalMachine" : "CurrentUser";
}

// What a provider sees of a certificate file.
struct CertRecord {
    std::string file;
    X509Own cert;
    std::string keyProvider;
    std::string keyName;
    bool userKey = false;
    std::mutex mu;
    Handle cachedKey = 0;  // guarded by mu
    /// Frees the cached key when the last context of the certificate goes.
    std::function<void(Handle)> release;

    CertRecord() = default;
    CertRecord(const CertRecord&) = delete;
    CertRecord& operator=(const CertRecord&) = delete;
    ~CertRecord() {
        if (cachedKey != 0 && release) {
            release(cachedKey);
        }
    }
};

CertRecord& recordOf(const CertContext& c) { return *static_cast<CertRecord*>(c.impl.get()); }

struct StoreObj {
    std::uint32_t location = 0;
    std::string name;
    std::vector<CertContextPtr> certs;
};

struct ProviderObj {
    std::string name;
    bool platform = false;
};

struct KeyObj {
    std::string provider;
    bool platform = false;
    std::string unique;
    PKeyOwn key;
};

using Object = std::variant<StoreObj, ProviderObj, KeyObj>;

// The header lines of a PEM certificate file: "Name: value" lines before the first PEM boundary.
std::map<std::string, std::string> pemHeaders(std::string_view text) {
    std::map<std::string, std::string> out;
    while (!text.empty() && !text.starts_with("-----BEGIN")) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        out[base::ToLowerAscii(line.substr(0, colon))] = std::string(value);
    }
    return out;
}

// Parses one certificate file: PEM (first certificate, with key header lines) or DER.
base::Result<std::shared_ptr<CertRecord>> parseCertFile(const std::string& path, const std::string& data) {
    auto rec = std::make_shared<CertRecord>();
    rec->file = path;
    if (data.find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
        BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
        X509* x = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
        if (x == nullptr) {
            return base::Error::New("malformed PEM certificate: " + openSSLReason());
        }
        rec->cert = ownX509(x);
        auto h = pemHeaders(data);
        rec->keyProvider = h["key-provider"];
        rec->keyName = h["key-name"];
        rec->userKey = base::EqualFold(h["key-scope"], "user");
    } else {
        const auto* p = reinterpret_cast<const unsigned char*>(data.data());
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(data.size()));
        if (x == nullptr || p != reinterpret_cast<const unsigned char*>(data.data()) + data.size()) {
            X509_free(x);
            return base::Error::New("malformed DER certificate: " + openSSLReason());
        }
        rec->cert = ownX509(x);
    }
    return rec;
}

}  // namespace

std::string CertStoreRoot() {
    {
        std::lock_guard lock(gRootMu);
        if (!gRoot.empty()) {
            return gRoot;
        }
    }
    if (auto env = ProcessGetenv("KELVANE_CERTSTORE_ROOT"); env && !env->empty()) {
        return *env;
    }
    if (auto appData = AppDataDir()) {
        return *appData + "/ORMELIX/Kelvane/certstore";
    }
    return "certstore";
}

void SetCertStoreRoot(std::string root) {
    {
        std::lock_guard lock(gRootMu);
        gRoot = std::move(root);
    }
    // The process-wide objects were made for the old root.
    SetCurrentCrypto(nullptr);
    SetCurrentRegistry(nullptr);
}

std::string RegistryFilePath() { return CertStoreRoot() + "/registry"; }

std::string KeyUniqueName(const std::string& keyName) { return base::HexEncode(sha1(keyName)); }

struct FileCrypto::Impl {
    std::string root;
    std::mutex mu;
    Handle next = 1;
    std::map<Handle, Object> objects;

    Handle add(Object o) {
        std::lock_guard lock(mu);
        const Handle h = next++;
        objects.emplace(h, std::move(o));
        return h;
    }
    template <typename T>
    std::optional<T> get(Handle h) {
        std::lock_guard lock(mu);
        auto it = objects.find(h);
        if (it == objects.end() || !std::holds_alternative<T>(it->second)) {
            return std::nullopt;
        }
        return std::get<T>(it->second);
    }
    // The object is destroyed after the lock is released: a store's certificates free their cached keys.
    bool remove(Handle h) {
        std::map<Handle, Object>::node_type node;
        {
            std::lock_guard lock(mu);
            node = objects.extract(h);
        }
        return !node.empty();
    }

    [[nodiscard]] std::string storesDir(std::uint32_t location) const {
        return root + "/stores/" + locationDir(location);
    }
    // The folder of a store: the exact name, else one that differs only in letter case.
    [[nodiscard]] std::string storeDir(std::uint32_t location, const std::string& name) const {
        const std::string base = storesDir(location);
        std::error_code ec;
        if (fs::is_directory(base + "/" + name, ec)) {
            return base + "/" + name;
        }
        for (const auto& e : fs::directory_iterator(base, ec)) {
            if (base::EqualFold(e.path().filename().string(), name)) {
                return e.path().string();
            }
        }
        return base + "/" + name;
    }
    [[nodiscard]] bool platformConfigured() const {
        std::error_code ec;
        return fs::is_regular_file(root + "/tpm/provider.conf", ec);
    }
    [[nodiscard]] std::uint32_t pssSaltSize() const {
        auto text = ReadFile(root + "/tpm/provider.conf", 4096);
        if (!text) {
            return kTpmPssSaltSizeUnknown;
        }
        std::string_view t = *text;
        const auto pos = t.find("PSS Salt Size");
        if (pos == std::string_view::npos) {
            return kTpmPssSaltSizeUnknown;
        }
        t.remove_prefix(pos + 13);
        while (!t.empty() && (t.front() == ' ' || t.front() == '=')) {
            t.remove_prefix(1);
        }
        std::uint32_t v = 0;
        bool any = false;
        while (!t.empty() && t.front() >= '0' && t.front() <= '9' && v < 1000) {
            v = v * 10 + static_cast<std::uint32_t>(t.front() - '0');
            t.remove_prefix(1);
            any = true;
        }
        return any ? v : kTpmPssSaltSizeUnknown;
    }
    [[nodiscard]] std::string keyDir(bool platform, bool machine) const {
        if (platform) {
            return root + "/tpm/keys";
        }
        return root + (machine ? "/ProgramData" : "/AppData") + "/Microsoft/Crypto/Keys";
    }

    // Every certificate file of a store folder, in file-name order; files that do not parse are skipped.
    std::vector<std::shared_ptr<CertRecord>> loadStore(std::uint32_t location, const std::string& name) {
        std::vector<std::shared_ptr<CertRecord>> out;
        const std::string dir = storeDir(location, name);
        std::error_code ec;
        std::vector<std::string> files;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            std::error_code fec;
            if (e.is_regular_file(fec)) {
                files.push_back(e.path().string());
            }
        }
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            if (f.ends_with(".tmp")) {
                continue;
            }
            auto data = ReadFile(f, kMaxCertFile);
            auto rec = data ? parseCertFile(f, *data) : base::Result<std::shared_ptr<CertRecord>>(data.error());
            if (!rec) {
                FallbackLog().Printf("certificate store %s\\%s: skipping %s: %s", locationDir(location), name, f,
                                     rec.error());
                continue;
            }
            out.push_back(std::move(*rec));
        }
        return out;
    }

    // Opens a provider's key file by name; the status when there is none or the provider refuses it.
    Status openKey(const ProviderObj& prov, const std::string& keyName, bool machine, KeyObj& out) {
        const std::string unique = KeyUniqueName(keyName);
        auto data = ReadFile(keyDir(prov.platform, machine) + "/" + unique, kMaxKeyFile);
        if (!data) {
            return kNteBadKeyset;
        }
        BIO* bio = BIO_new_mem_buf(data->data(), static_cast<int>(data->size()));
        EVP_PKEY* k = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
        OPENSSL_cleanse(data->data(), data->size());
        if (k == nullptr) {
            ERR_clear_error();
            return kNteBadKeyset;
        }
        out.provider = prov.name;
        out.platform = prov.platform;
        out.unique = unique;
        out.key = ownPKey(k);
        return kStatusSuccess;
    }
};

namespace {

// The key kinds the platform provider holds, as a TPM would.
bool platformKeyAllowed(EVP_PKEY* k) {
    if (EVP_PKEY_is_a(k, "RSA") == 1) {
        const int bits = EVP_PKEY_get_bits(k);
        return bits == 1024 || bits == 2048;
    }
    if (EVP_PKEY_is_a(k, "EC") == 1) {
        const std::string c = CurveNameOf(k);
        return c == "nistP256" || c == "nistP384";
    }
    return false;
}

base::Error invalidHandle() { return base::Error::New("The handle is invalid."); }

}  // namespace

FileCrypto::FileCrypto(std::string root) : impl_(std::make_shared<Impl>()) { impl_->root = std::move(root); }
FileCrypto::~FileCrypto() = default;

base::Result<Handle> FileCrypto::CertOpenStore(std::uint32_t storeProvider, std::uint32_t, std::uint32_t flags,
                                               const std::u16string& storeName) {
    const std::uint32_t location = flags & (kCertSystemStoreLocalMachine | kCertSystemStoreCurrentUser);
    const std::string name = FromUTF16(storeName);
    if (storeProvider != kCertStoreProvSystem ||
        (location != kCertSystemStoreLocalMachine && location != kCertSystemStoreCurrentUser)) {
        return base::Error::New("The parameter is incorrect.");
    }
    if (!safeName(name)) {
        return base::Errorf("invalid store name %q", name);
    }
    StoreObj s;
    s.location = location;
    s.name = name;
    const std::weak_ptr<Impl> weak = impl_;
    for (auto& rec : impl_->loadStore(location, name)) {
        rec->release = [weak](Handle h) {
            if (auto impl = weak.lock()) {
                impl->remove(h);
            }
        };
        auto ctx = std::make_shared<CertContext>();
        ctx->encoded = der(rec->cert.get());
        ctx->impl = std::move(rec);
        s.certs.push_back(std::move(ctx));
    }
    std::lock_guard lock(impl_->mu);
    const Handle h = impl_->next++;
    for (auto& c : s.certs) {
        c->store = h;
    }
    impl_->objects.emplace(h, std::move(s));
    return h;
}

base::Error FileCrypto::CertCloseStore(Handle store, std::uint32_t) {
    if (!impl_->get<StoreObj>(store) || !impl_->remove(store)) {
        return invalidHandle();
    }
    return {};
}

base::Result<CertContextPtr> FileCrypto::CertFindCertificateInStore(Handle store, std::uint32_t, std::uint32_t,
                                                                    std::uint32_t findType, const FindParam& param,
                                                                    const CertContextPtr& prev) {
    auto s = impl_->get<StoreObj>(store);
    if (!s) {
        return invalidHandle();
    }
    if (findType != kCertFindAny && findType != kCertFindSHA1Hash && findType != kCertFindKeyIdentifier &&
        findType != kCertFindIssuerStr) {
        return base::Error::New("The parameter is incorrect.");
    }
    std::size_t i = 0;
    if (prev) {
        auto it = std::find(s->certs.begin(), s->certs.end(), prev);
        if (it == s->certs.end()) {
            return CryptNotFoundError();
        }
        i = static_cast<std::size_t>(it - s->certs.begin()) + 1;
    }
    for (; i < s->certs.size(); ++i) {
        if (CertificateMatches(s->certs[i]->encoded, findType, param)) {
            return s->certs[i];
        }
    }
    return CryptNotFoundError();
}

std::uint8_t FileCrypto::CertGetIntendedKeyUsage(std::uint32_t, const CertContext& cert) {
    return KeyUsageByte(cert.encoded);
}

std::optional<AcquiredKey> FileCrypto::CryptAcquireCertificatePrivateKey(const CertContextPtr& cert,
                                                                         std::uint32_t flags) {
    if (!cert || !cert->impl) {
        return std::nullopt;
    }
    CertRecord& rec = recordOf(*cert);
    const bool cache = (flags & 0x1) != 0;
    std::unique_lock lock(rec.mu);
    if (cache && rec.cachedKey != 0 && impl_->get<KeyObj>(rec.cachedKey)) {
        return AcquiredKey{rec.cachedKey, kCertNcryptKeySpec, false};
    }
    if (rec.keyProvider.empty() || rec.keyName.empty()) {
        return std::nullopt;
    }
    const bool platform = rec.keyProvider == kPlatformProvider;
    if ((platform && !impl_->platformConfigured()) || (!platform && rec.keyProvider != kSoftwareProvider)) {
        return std::nullopt;
    }
    KeyObj k;
    if (impl_->openKey(ProviderObj{rec.keyProvider, platform}, rec.keyName, !rec.userKey, k) != kStatusSuccess) {
        return std::nullopt;
    }
    const Handle h = impl_->add(std::move(k));
    if (!cache) {
        return AcquiredKey{h, kCertNcryptKeySpec, true};
    }
    rec.cachedKey = h;
    return AcquiredKey{h, kCertNcryptKeySpec, false};
}

base::Result<ChainContextPtr> FileCrypto::CertGetCertificateChain(std::uint32_t engine, const CertContextPtr& cert,
                                                                  Handle additionalStore, std::uint32_t,
                                                                  std::uint32_t) {
    if (!cert || !cert->impl) {
        return base::Error::New("The parameter is incorrect.");
    }
    // Candidates: the certificate's own store, then the CA and root stores the engine sees.
    std::vector<CertContextPtr> pool;
    if (auto s = impl_->get<StoreObj>(additionalStore)) {
        pool = s->certs;
    }
    std::vector<std::uint32_t> locations = {kCertSystemStoreLocalMachine};
    if (engine == kChainEngineCurrentUser) {
        locations.insert(locations.begin(), kCertSystemStoreCurrentUser);
    }
    for (std::uint32_t loc : locations) {
        for (const char* name : {"CA", "ROOT"}) {
            for (auto& rec : impl_->loadStore(loc, name)) {
                auto ctx = std::make_shared<CertContext>();
                ctx->encoded = der(rec->cert.get());
                ctx->impl = std::move(rec);
                pool.push_back(std::move(ctx));
            }
        }
    }
    auto chain = std::make_shared<ChainContext>();
    std::vector<CertContextPtr> simple = {cert};
    for (int depth = 0; depth < kMaxChainLength; ++depth) {
        X509* cur = recordOf(*simple.back()).cert.get();
        if (X509_check_issued(cur, cur) == X509_V_OK) {
            break;  // self-signed: the chain ends here
        }
        CertContextPtr issuer;
        for (const auto& cand : pool) {
            if (X509_check_issued(recordOf(*cand).cert.get(), cur) == X509_V_OK &&
                std::none_of(simple.begin(), simple.end(),
                             [&](const CertContextPtr& e) { return e->encoded == cand->encoded; })) {
                issuer = cand;
                break;
            }
        }
        if (!issuer) {
            break;
        }
        simple.push_back(issuer);
    }
    chain->chains.push_back(std::move(simple));
    return chain;
}

void FileCrypto::CertFreeCertificateChain(const ChainContextPtr&) {}

void FileCrypto::CertFreeCertificateContext(const CertContextPtr& cert) {
    if (!cert || !cert->impl) {
        return;
    }
    CertRecord& rec = recordOf(*cert);
    std::lock_guard lock(rec.mu);
    if (rec.cachedKey != 0) {
        impl_->remove(rec.cachedKey);
        rec.cachedKey = 0;
    }
}

Status FileCrypto::NCryptOpenStorageProvider(Handle* provider, const std::u16string& name, std::uint32_t flags) {
    if (provider == nullptr || flags != 0) {
        return kNteInvalidParameter;
    }
    const std::string n = FromUTF16(name);
    if (n == kSoftwareProvider) {
        *provider = impl_->add(ProviderObj{n, false});
        return kStatusSuccess;
    }
    if (n == kPlatformProvider) {
        if (!impl_->platformConfigured()) {
            return kNteDeviceNotReady;
        }
        *provider = impl_->add(ProviderObj{n, true});
        return kStatusSuccess;
    }
    return kNteProviderNotFound;
}

Status FileCrypto::NCryptFreeObject(Handle object) {
    if (impl_->get<StoreObj>(object) || !impl_->remove(object)) {
        return kNteInvalidHandle;
    }
    return kStatusSuccess;
}

Status FileCrypto::NCryptOpenKey(Handle provider, Handle* key, const std::u16string& keyName, std::uint32_t,
                                 std::uint32_t flags) {
    auto prov = impl_->get<ProviderObj>(provider);
    if (!prov) {
        return kNteInvalidHandle;
    }
    if (key == nullptr || (flags & ~kNcryptMachineKeyFlag) != 0) {
        return kNteBadFlags;
    }
    KeyObj k;
    if (Status st = impl_->openKey(*prov, FromUTF16(keyName), (flags & kNcryptMachineKeyFlag) != 0, k); st != 0) {
        return st;
    }
    *key = impl_->add(std::move(k));
    return kStatusSuccess;
}

SizedStatus FileCrypto::NCryptGetProperty(Handle object, const std::u16string& property, std::uint8_t* out,
                                          std::uint32_t outSize, std::uint32_t) {
    const std::string prop = FromUTF16(property);
    if (auto prov = impl_->get<ProviderObj>(object)) {
        if (prop == "Impl Type") {
            return CopyPropertyOut(
                PropertyUint32Bytes(prov->platform ? kNcryptImplHardwareFlag : kNcryptImplSoftwareFlag), out, outSize);
        }
        if (prop == "Name") {
            return CopyPropertyOut(PropertyTextBytes(prov->name), out, outSize);
        }
        return {kNteNotSupported, 0};
    }
    auto key = impl_->get<KeyObj>(object);
    if (!key) {
        return {kNteInvalidHandle, 0};
    }
    EVP_PKEY* k = key->key.get();
    const bool rsa = EVP_PKEY_is_a(k, "RSA") == 1;
    if (prop == "Unique Name") {
        return CopyPropertyOut(PropertyTextBytes(key->unique), out, outSize);
    }
    if (prop == "Algorithm Group") {
        return CopyPropertyOut(PropertyTextBytes(rsa ? "RSA" : "ECDSA"), out, outSize);
    }
    if (prop == "Provider Handle") {
        if (out == nullptr) {
            return {kStatusSuccess, 8};
        }
        if (outSize < 8) {
            return {kNteBufferTooSmall, 8};
        }
        return CopyPropertyOut(PropertyUint64Bytes(impl_->add(ProviderObj{key->provider, key->platform})), out,
                               outSize);
    }
    if (prop == "ECCCurveName" && !rsa) {
        const std::string n = CurveNameOf(k);
        if (n.empty()) {
            return {kNteNotSupported, 0};
        }
        return CopyPropertyOut(PropertyTextBytes(n), out, outSize);
    }
    if (prop == "PSS Salt Size" && key->platform && rsa) {
        return CopyPropertyOut(PropertyUint32Bytes(impl_->pssSaltSize()), out, outSize);
    }
    return {kNteNotSupported, 0};
}

SizedStatus FileCrypto::NCryptExportKey(Handle key, Handle exportKey, const std::u16string& blobType, std::uint8_t* out,
                                        std::uint32_t outSize, std::uint32_t flags) {
    auto k = impl_->get<KeyObj>(key);
    if (!k) {
        return {kNteInvalidHandle, 0};
    }
    if (exportKey != 0 || flags != 0) {
        return {kNteBadFlags, 0};
    }
    auto blob = PublicKeyBlob(k->key.get(), FromUTF16(blobType));
    if (!blob) {
        return {kNteNotSupported, 0};
    }
    return CopyPropertyOut(*blob, out, outSize);
}

SizedStatus FileCrypto::NCryptSignHash(Handle key, const SignPadding* padding, const std::uint8_t* digest,
                                       std::uint32_t digestSize, std::uint8_t* out, std::uint32_t outSize,
                                       std::uint32_t flags) {
    auto k = impl_->get<KeyObj>(key);
    if (!k) {
        return {kNteInvalidHandle, 0};
    }
    ProviderRules rules;
    rules.platform = k->platform;
    rules.pssSaltSize = k->platform ? impl_->pssSaltSize() : 0;
    return SignHashWithKey(k->key.get(), rules, padding, digest, digestSize, out, outSize, flags);
}

std::string FileCrypto::Getenv(const std::string& name) {
    if (name == "AppData") {
        return impl_->root + "/AppData";
    }
    if (name == "ProgramData") {
        return impl_->root + "/ProgramData";
    }
    return {};
}

base::Result<std::pair<std::string, std::string>> FileCrypto::CurrentUser() {
    const uid_t uid = ::geteuid();
    struct passwd pw {};
    struct passwd* res = nullptr;
    std::vector<char> buf(16384);
    const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
    if (rc != 0 || res == nullptr) {
        return base::Errorf("user: unknown userid %d", static_cast<int>(uid));
    }
    // The conventional identifier of a Unix user among security identifiers.
    return std::make_pair(std::string(pw.pw_name), base::Sprintf("S-1-22-1-%d", static_cast<int>(uid)));
}

FileStat FileCrypto::Stat(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return {};
    }
    FileStat out;
    out.exists = true;
    out.modTime = base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    return out;
}

base::Result<std::vector<std::string>> FileCrypto::ReadDirNames(const std::string& dir) {
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        names.push_back(e.path().filename().string());
    }
    if (ec) {
        return base::Errorf("open %s: %s", dir, ec.message());
    }
    std::sort(names.begin(), names.end());
    return names;
}

base::Error FileCrypto::ImportKey(const std::string& provider, const std::string& keyName, const std::string& keyPEM,
                                  bool userKey) {
    const bool platform = provider == kPlatformProvider;
    if (!platform && provider != kSoftwareProvider) {
        return base::Errorf("unknown key storage provider %q", provider);
    }
    if (platform && !impl_->platformConfigured()) {
        return base::Errorf("key storage provider %q is not configured", provider);
    }
    if (keyName.empty() || keyName.size() > 255 ||
        std::any_of(keyName.begin(), keyName.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
        return base::Errorf("invalid key name %q", keyName);
    }
    BIO* bio = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
    EVP_PKEY* k = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (k == nullptr) {
        return base::Error::New("failed to parse private key: " + openSSLReason());
    }
    PKeyOwn key = ownPKey(k);
    if (EVP_PKEY_is_a(k, "RSA") != 1 && EVP_PKEY_is_a(k, "EC") != 1) {
        return base::Error::New("only RSA and EC keys are supported");
    }
    if (platform && !platformKeyAllowed(k)) {
        return base::Errorf("key storage provider %q takes only RSA 1024 or 2048 and P-256 or P-384 keys", provider);
    }
    const std::string dir = impl_->keyDir(platform, !userKey);
    if (auto err = mkdirs(dir)) {
        return err;
    }
    // The legacy key folder next to the CNG one is looked at when a software key's files are located.
    if (!platform) {
        std::string legacy = impl_->root + "/ProgramData/Microsoft/Crypto/RSA/MachineKeys";
        if (userKey) {
            auto user = CurrentUser();
            if (!user) {
                return user.error();
            }
            legacy = impl_->root + "/AppData/Microsoft/Crypto/RSA/" + user->second;
        }
        if (auto err = mkdirs(legacy)) {
            return err;
        }
    }
    BIO* mem = BIO_new(BIO_s_mem());
    if (mem == nullptr || PEM_write_bio_PrivateKey(mem, k, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        BIO_free(mem);
        return base::Error::New("cannot encode private key");
    }
    char* p = nullptr;
    const long n = BIO_get_mem_data(mem, &p);
    std::string content = "Key-Name: " + keyName + "\n" + std::string(p, static_cast<std::size_t>(n));
    BIO_free(mem);
    auto err = writeNew(dir + "/" + KeyUniqueName(keyName), content);
    OPENSSL_cleanse(content.data(), content.size());
    return err;
}

base::Result<std::string> FileCrypto::AddCertificate(std::uint32_t location, const std::string& storeName,
                                                     const std::string& certPEM, const std::string& provider,
                                                     const std::string& keyName, bool userKey) {
    if (!safeName(storeName)) {
        return base::Errorf("invalid store name %q", storeName);
    }
    if (keyName.find_first_of("\r\n") != std::string::npos || provider.find_first_of("\r\n") != std::string::npos) {
        return base::Error::New("invalid key name");
    }
    BIO* bio = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
    X509* x = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (x == nullptr) {
        return base::Error::New("malformed certificate: " + openSSLReason());
    }
    X509Own cert = ownX509(x);
    BIO* mem = BIO_new(BIO_s_mem());
    if (mem == nullptr || PEM_write_bio_X509(mem, x) != 1) {
        BIO_free(mem);
        return base::Error::New("cannot encode certificate");
    }
    char* p = nullptr;
    const long n = BIO_get_mem_data(mem, &p);
    std::string content;
    if (!keyName.empty()) {
        content += "Key-Provider: " + (provider.empty() ? std::string(kSoftwareProvider) : provider) + "\n";
        content += "Key-Name: " + keyName + "\n";
        if (userKey) {
            content += "Key-Scope: user\n";
        }
    }
    content.append(p, static_cast<std::size_t>(n));
    BIO_free(mem);
    std::string dir = impl_->storeDir(location, storeName);
    if (auto err = mkdirs(dir)) {
        return err;
    }
    const std::string path = dir + "/" + base::HexEncodeUpper(sha1(der(x))) + ".pem";
    if (auto err = writeNew(path, content)) {
        return err;
    }
    return path;
}

base::Result<std::vector<StoreEntry>> FileCrypto::List(std::uint32_t location, const std::string& storeName) {
    if (!safeName(storeName)) {
        return base::Errorf("invalid store name %q", storeName);
    }
    std::vector<StoreEntry> out;
    for (const auto& rec : impl_->loadStore(location, storeName)) {
        StoreEntry e;
        e.file = rec->file;
        e.subject = oneLine(X509_get_subject_name(rec->cert.get()));
        e.issuer = oneLine(X509_get_issuer_name(rec->cert.get()));
        e.sha1 = base::HexEncodeUpper(sha1(der(rec->cert.get())));
        e.keyProvider = rec->keyProvider;
        e.keyName = rec->keyName;
        e.userKey = rec->userKey;
        out.push_back(std::move(e));
    }
    return out;
}

base::Error FileCrypto::Remove(std::uint32_t location, const std::string& storeName, const std::string& sha1Hex,
                               bool removeKey) {
    auto entries = List(location, storeName);
    if (!entries) {
        return entries.error();
    }
    for (const auto& e : *entries) {
        if (!base::EqualFold(e.sha1, sha1Hex)) {
            continue;
        }
        if (::unlink(e.file.c_str()) != 0) {
            return SysError("remove", e.file, errno);
        }
        if (removeKey && !e.keyName.empty()) {
            const bool platform = e.keyProvider == kPlatformProvider;
            const std::string keyFile = impl_->keyDir(platform, !e.userKey) + "/" + KeyUniqueName(e.keyName);
            if (::unlink(keyFile.c_str()) != 0 && errno != ENOENT) {
                return SysError("remove", keyFile, errno);
            }
        }
        return {};
    }
    return base::Errorf("no certificate with SHA-1 %s in %s\\%s", sha1Hex, locationDir(location), storeName);
}

base::Error FileCrypto::ConfigurePlatformProvider(std::uint32_t pssSaltSize) {
    const std::string dir = impl_->root + "/tpm";
    if (auto err = mkdirs(dir + "/keys")) {
        return err;
    }
    const std::string path = dir + "/provider.conf";
    const std::string tmp = path + ".tmp";
    ::unlink(tmp.c_str());
    if (auto err = writeNew(tmp, base::Sprintf("PSS Salt Size = %d\n", pssSaltSize))) {
        return err;
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        return SysError("rename", path, errno);
    }
    return {};
}

}  // namespace kelvane::platform
