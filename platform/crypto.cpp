#include "platform/crypto.h"

#include <mutex>

#include "base/sprintf.h"
#include "base/utf8.h"
#include "platform/file_crypto.h"

namespace kelvane::platform {

namespace {

std::mutex gCryptoMu;
CryptoPtr gCrypto;

// Names of the statuses this layer produces, as the other platform's headers call them.
const char* statusName(Status s) {
    switch (s) {
        case kNteBadKeyset:
            return "NTE_BAD_KEYSET";
        case kNteNoSigning:
            return "NTE_BAD_KEY_STATE";
        case kNteBadFlags:
            return "NTE_BAD_FLAGS";
        case kNteNoMemory:
            return "NTE_NO_MEMORY";
        case kNteNotFound:
            return "NTE_NOT_FOUND";
        case kNteProviderNotFound:
            return "NTE_PROV_DLL_NOT_FOUND";
        case kNteInvalidHandle:
            return "NTE_INVALID_HANDLE";
        case kNteInvalidParameter:
            return "NTE_INVALID_PARAMETER";
        case kNteBufferTooSmall:
            return "NTE_BUFFER_TOO_SMALL";
        case kNteNotSupported:
            return "NTE_NOT_SUPPORTED";
        case kNteDeviceNotReady:
            return "NTE_DEVICE_NOT_READY";
        case kCryptNotFound:
            return "CRYPT_E_NOT_FOUND";
        default:
            return nullptr;
    }
}

// The end-of-search error; compared by identity.
const base::Error& notFound() {
    static const base::Error& e = base::Error::Lasting(StatusError(kCryptNotFound));
    return e;
}

}  // namespace

CryptoPtr CurrentCrypto() {
    std::lock_guard lock(gCryptoMu);
    if (!gCrypto) {
        gCrypto = std::make_shared<FileCrypto>(CertStoreRoot());
    }
    return gCrypto;
}

void SetCurrentCrypto(CryptoPtr crypto) {
    std::lock_guard lock(gCryptoMu);
    gCrypto = std::move(crypto);
}

base::Error StatusError(Status status) {
    const char* name = statusName(status);
    if (name == nullptr) {
        return base::Errorf("status 0x%X", status);
    }
    return base::Errorf("%s (0x%X)", name, status);
}

bool IsCryptNotFound(const base::Error& err) { return base::Is(err, notFound()); }

base::Error CryptNotFoundError() { return notFound(); }

std::optional<std::u16string> ToUTF16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t r = 0;
        const std::size_t n = base::DecodeUtf8(text, i, r);
        if (n == 0 || r == 0) {
            return std::nullopt;
        }
        i += n;
        if (r >= 0x10000) {
            r -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(r));
        }
    }
    return out;
}

std::string FromUTF16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t r = text[i];
        if (r >= 0xD800 && r < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (r >= 0xD800 && r < 0xE000) {
            r = 0xFFFD;
        }
        base::AppendUtf8(out, r);
    }
    return out;
}

}  // namespace kelvane::platform
