#include "platform/testing/fake_crypto.h"

#include <openssl/evp.h>

#include <algorithm>

#include "base/sprintf.h"
#include "platform/key_ops.h"

namespace kelvane::platform::testing {

namespace {

base::Error invalidHandle() { return base::Error::New("The handle is invalid."); }

}  // namespace

void FakeCrypto::AddProvider(const std::string& name, Provider p) {
    std::lock_guard lock(mu_);
    providers_[name] = p;
}

void FakeCrypto::AddKey(Key k) {
    std::lock_guard lock(mu_);
    keys_.push_back(std::move(k));
}

void FakeCrypto::AddCert(std::uint32_t location, const std::string& store, Cert c) {
    std::lock_guard lock(mu_);
    stores_[{location, store}].push_back(std::move(c));
}

void FakeCrypto::FailStoreOpen(std::uint32_t location, const std::string& store, base::Error err) {
    std::lock_guard lock(mu_);
    storeFailures_[{location, store}] = std::move(err);
}

void FakeCrypto::FailChain(base::Error err) {
    std::lock_guard lock(mu_);
    chainFailure_ = std::move(err);
}

void FakeCrypto::SetEnv(const std::string& name, const std::string& value) {
    std::lock_guard lock(mu_);
    env_[name] = value;
}

void FakeCrypto::SetUser(base::Result<std::pair<std::string, std::string>> user) {
    std::lock_guard lock(mu_);
    user_ = std::move(user);
}

void FakeCrypto::AddFile(const std::string& path, base::Time modTime) {
    std::lock_guard lock(mu_);
    files_[path] = modTime;
}

std::vector<FakeCrypto::SignCall> FakeCrypto::SignCalls() const {
    std::lock_guard lock(mu_);
    return signCalls_;
}

int FakeCrypto::LiveHandles() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(objects_.size());
}

int FakeCrypto::FreedContexts() const {
    std::lock_guard lock(mu_);
    return freedContexts_;
}

FakeCrypto::CertRec::~CertRec() {
    if (cachedKey == 0) {
        return;
    }
    if (auto o = owner.lock()) {
        std::lock_guard lock(o->mu_);
        o->objects_.erase(cachedKey);
    }
}

Handle FakeCrypto::add(Object o) {
    const Handle h = next_++;
    objects_.emplace(h, std::move(o));
    return h;
}

std::optional<std::size_t> FakeCrypto::findKey(const std::string& provider, const std::string& unique,
                                               const std::string& name) {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i].provider == provider &&
            ((!unique.empty() && keys_[i].unique == unique) || (!name.empty() && keys_[i].name == name))) {
            return i;
        }
    }
    return std::nullopt;
}

base::Result<Handle> FakeCrypto::CertOpenStore(std::uint32_t, std::uint32_t, std::uint32_t flags,
                                               const std::u16string& storeName) {
    std::lock_guard lock(mu_);
    const std::pair<std::uint32_t, std::string> id{flags, FromUTF16(storeName)};
    if (auto it = storeFailures_.find(id); it != storeFailures_.end() && it->second) {
        return it->second;
    }
    Object o{Object::Kind::Store, id.second, 0, flags, {}};
    for (const auto& c : stores_[id]) {
        auto ctx = std::make_shared<CertContext>();
        ctx->encoded = c.der;
        ctx->impl = std::make_shared<CertRec>(c, weak_from_this());
        o.certs.push_back(std::move(ctx));
    }
    const Handle h = add(std::move(o));
    for (auto& c : objects_.at(h).certs) {
        c->store = h;
    }
    return h;
}

base::Error FakeCrypto::CertCloseStore(Handle store, std::uint32_t) {
    std::map<Handle, Object>::node_type node;  // destroyed unlocked: its certificates free their keys
    {
        std::lock_guard lock(mu_);
        auto it = objects_.find(store);
        if (it == objects_.end() || it->second.kind != Object::Kind::Store) {
            return invalidHandle();
        }
        node = objects_.extract(it);
    }
    return {};
}

base::Result<CertContextPtr> FakeCrypto::CertFindCertificateInStore(Handle store, std::uint32_t, std::uint32_t,
                                                                    std::uint32_t findType, const FindParam& param,
                                                                    const CertContextPtr& prev) {
    std::vector<CertContextPtr> certs;
    {
        std::lock_guard lock(mu_);
        auto it = objects_.find(store);
        if (it == objects_.end() || it->second.kind != Object::Kind::Store) {
            return invalidHandle();
        }
        certs = it->second.certs;
    }
    std::size_t i = 0;
    if (prev) {
        auto p = std::find(certs.begin(), certs.end(), prev);
        i = p == certs.end() ? certs.size() : static_cast<std::size_t>(p - certs.begin()) + 1;
    }
    for (; i < certs.size(); ++i) {
        if (CertificateMatches(certs[i]->encoded, findType, param)) {
            return certs[i];
        }
    }
    return CryptNotFoundError();
}

std::uint8_t FakeCrypto::CertGetIntendedKeyUsage(std::uint32_t, const CertContext& cert) {
    return KeyUsageByte(cert.encoded);
}

std::optional<AcquiredKey> FakeCrypto::CryptAcquireCertificatePrivateKey(const CertContextPtr& cert,
                                                                         std::uint32_t flags) {
    std::lock_guard lock(mu_);
    auto* rec = static_cast<CertRec*>(cert->impl.get());
    if (rec->spec.keyUnique.empty()) {
        return std::nullopt;
    }
    if ((flags & 0x1) != 0 && rec->cachedKey != 0 && objects_.count(rec->cachedKey) != 0) {
        return AcquiredKey{rec->cachedKey, rec->spec.keySpec, false};
    }
    auto prov = providers_.find(rec->spec.keyProvider);
    auto idx = findKey(rec->spec.keyProvider, rec->spec.keyUnique, "");
    if (prov == providers_.end() || prov->second.openStatus != 0 || !idx) {
        return std::nullopt;
    }
    const Handle h = add(Object{Object::Kind::Key, rec->spec.keyProvider, *idx, 0, {}});
    if (rec->spec.callerMustFree) {
        return AcquiredKey{h, rec->spec.keySpec, true};
    }
    rec->cachedKey = h;
    return AcquiredKey{h, rec->spec.keySpec, false};
}

base::Result<ChainContextPtr> FakeCrypto::CertGetCertificateChain(std::uint32_t, const CertContextPtr& cert, Handle,
                                                                  std::uint32_t, std::uint32_t) {
    std::lock_guard lock(mu_);
    if (chainFailure_) {
        return chainFailure_;
    }
    auto chain = std::make_shared<ChainContext>();
    const auto* rec = static_cast<const CertRec*>(cert->impl.get());
    if (rec->spec.chains.empty()) {
        chain->chains.push_back({cert});
        return chain;
    }
    for (const auto& ders : rec->spec.chains) {
        std::vector<CertContextPtr> simple;
        for (const auto& der : ders) {
            auto ctx = std::make_shared<CertContext>();
            ctx->encoded = der;
            simple.push_back(std::move(ctx));
        }
        chain->chains.push_back(std::move(simple));
    }
    return chain;
}

void FakeCrypto::CertFreeCertificateChain(const ChainContextPtr&) {}

void FakeCrypto::CertFreeCertificateContext(const CertContextPtr& cert) {
    std::lock_guard lock(mu_);
    ++freedContexts_;
    if (auto* rec = static_cast<CertRec*>(cert->impl.get()); rec != nullptr && rec->cachedKey != 0) {
        objects_.erase(rec->cachedKey);
        rec->cachedKey = 0;
    }
}

Status FakeCrypto::NCryptOpenStorageProvider(Handle* provider, const std::u16string& name, std::uint32_t) {
    std::lock_guard lock(mu_);
    auto it = providers_.find(FromUTF16(name));
    if (it == providers_.end()) {
        return kNteProviderNotFound;
    }
    if (it->second.openStatus != 0) {
        return it->second.openStatus;
    }
    *provider = add(Object{Object::Kind::Provider, it->first, 0, 0, {}});
    return kStatusSuccess;
}

Status FakeCrypto::NCryptFreeObject(Handle object) {
    std::lock_guard lock(mu_);
    auto it = objects_.find(object);
    if (it == objects_.end() || it->second.kind == Object::Kind::Store) {
        return kNteInvalidHandle;
    }
    objects_.erase(it);
    return kStatusSuccess;
}

Status FakeCrypto::NCryptOpenKey(Handle provider, Handle* key, const std::u16string& keyName, std::uint32_t,
                                 std::uint32_t) {
    std::lock_guard lock(mu_);
    auto it = objects_.find(provider);
    if (it == objects_.end() || it->second.kind != Object::Kind::Provider) {
        return kNteInvalidHandle;
    }
    auto idx = findKey(it->second.name, "", FromUTF16(keyName));
    if (!idx) {
        return kNteBadKeyset;
    }
    *key = add(Object{Object::Kind::Key, it->second.name, *idx, 0, {}});
    return kStatusSuccess;
}

SizedStatus FakeCrypto::NCryptGetProperty(Handle object, const std::u16string& property, std::uint8_t* out,
                                          std::uint32_t outSize, std::uint32_t) {
    std::lock_guard lock(mu_);
    auto it = objects_.find(object);
    if (it == objects_.end() || it->second.kind == Object::Kind::Store) {
        return {kNteInvalidHandle, 0};
    }
    const std::string prop = FromUTF16(property);
    if (it->second.kind == Object::Kind::Provider) {
        if (prop == "Impl Type") {
            return CopyPropertyOut(PropertyUint32Bytes(providers_[it->second.name].implType), out, outSize);
        }
        return {kNteNotSupported, 0};
    }
    const Key& k = keys_[it->second.key];
    if (auto st = k.propStatus.find(prop); st != k.propStatus.end()) {
        return {st->second, 0};
    }
    if (auto v = k.props.find(prop); v != k.props.end()) {
        return CopyPropertyOut(v->second, out, outSize);
    }
    const bool rsa = k.key && EVP_PKEY_is_a(k.key.get(), "RSA") == 1;
    if (prop == "Unique Name") {
        return CopyPropertyOut(PropertyTextBytes(k.unique), out, outSize);
    }
    if (prop == "Algorithm Group") {
        return CopyPropertyOut(PropertyTextBytes(!k.algorithmGroup.empty() ? k.algorithmGroup
                                                 : rsa                     ? "RSA"
                                                                           : "ECDSA"),
                               out, outSize);
    }
    if (prop == "Provider Handle") {
        if (out == nullptr) {
            return {kStatusSuccess, 8};
        }
        return CopyPropertyOut(PropertyUint64Bytes(add(Object{Object::Kind::Provider, k.provider, 0, 0, {}})), out,
                               outSize);
    }
    if (prop == "ECCCurveName" && k.key && !rsa) {
        return CopyPropertyOut(PropertyTextBytes(CurveNameOf(k.key.get())), out, outSize);
    }
    return {kNteNotSupported, 0};
}

SizedStatus FakeCrypto::NCryptExportKey(Handle key, Handle, const std::u16string& blobType, std::uint8_t* out,
                                        std::uint32_t outSize, std::uint32_t) {
    std::lock_guard lock(mu_);
    auto it = objects_.find(key);
    if (it == objects_.end() || it->second.kind != Object::Kind::Key) {
        return {kNteInvalidHandle, 0};
    }
    const Key& k = keys_[it->second.key];
    if (k.blob) {
        return CopyPropertyOut(*k.blob, out, outSize);
    }
    auto blob = k.key ? PublicKeyBlob(k.key.get(), FromUTF16(blobType)) : std::nullopt;
    if (!blob) {
        return {kNteNotSupported, 0};
    }
    return CopyPropertyOut(*blob, out, outSize);
}

SizedStatus FakeCrypto::NCryptSignHash(Handle key, const SignPadding* padding, const std::uint8_t* digest,
                                       std::uint32_t digestSize, std::uint8_t* out, std::uint32_t outSize,
                                       std::uint32_t flags) {
    Key k;
    {
        std::lock_guard lock(mu_);
        auto it = objects_.find(key);
        if (it == objects_.end() || it->second.kind != Object::Kind::Key) {
            return {kNteInvalidHandle, 0};
        }
        k = keys_[it->second.key];
        SignCall call;
        if (padding != nullptr) {
            call.padding = *padding;
        }
        call.flags = flags;
        call.digest.assign(reinterpret_cast<const char*>(digest), digestSize);
        call.sizeStep = out == nullptr;
        signCalls_.push_back(std::move(call));
    }
    const Status st = out == nullptr ? k.signSizeStatus : k.signStatus;
    if (st != 0) {
        return {st, 0};
    }
    if (k.signature) {
        auto r = CopyPropertyOut(*k.signature, out, outSize);
        if (out != nullptr && k.signedSize) {
            r.size = *k.signedSize;
        }
        return r;
    }
    ProviderRules rules;
    rules.platform = k.provider == kPlatformProvider;
    if (auto v = k.props.find("PSS Salt Size"); v != k.props.end() && v->second.size() >= 1) {
        rules.pssSaltSize = v->second[0];
    }
    auto r = SignHashWithKey(k.key.get(), rules, padding, digest, digestSize, out, outSize, flags);
    if (out != nullptr && r.status == 0 && k.signedSize) {
        r.size = *k.signedSize;
    }
    return r;
}

std::string FakeCrypto::Getenv(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = env_.find(name);
    return it == env_.end() ? std::string() : it->second;
}

base::Result<std::pair<std::string, std::string>> FakeCrypto::CurrentUser() {
    std::lock_guard lock(mu_);
    return user_;
}

FileStat FakeCrypto::Stat(const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) {
        return {};
    }
    return {true, it->second};
}

base::Result<std::vector<std::string>> FakeCrypto::ReadDirNames(const std::string& dir) {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    bool exists = false;
    for (const auto& [path, t] : files_) {
        if (path.size() >= dir.size() && path.compare(0, dir.size(), dir) == 0) {
            exists = true;
            const std::string rest = path.substr(dir.size());
            if (!rest.empty() && rest.find('/') == std::string::npos) {
                names.push_back(rest);
            }
        }
    }
    if (!exists) {
        return base::Errorf("open %s: no such file or directory", dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace kelvane::platform::testing
