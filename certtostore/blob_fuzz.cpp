// Public-key blobs as a key storage provider hands them over: the RSA and ECC parsers, the curve fallback
// through the curve-name property, and the conversion into a TLS-layer key.

#include <cstddef>
#include <cstdint>
#include <string>

#include "certtostore/key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    using namespace kelvane;
    // The first byte chooses the parser and, for an unknown ECC magic, what the property read answers.
    const std::uint8_t mode = data[0];
    const std::string blob(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((mode & 1) == 0) {
        if (auto rsa = certtostore::UnmarshalRSA(blob)) {
            (void)rsa->Bits();
            (void)certtostore::ToPKey(*rsa);
        }
        return 0;
    }
    const certtostore::PropGetter getter = [mode, &blob](platform::Handle,
                                                         const std::string&) -> base::Result<std::string> {
        if ((mode & 2) != 0) {
            return base::Error::New("property unavailable");
        }
        // A UTF-16 name with its zero bytes, taken from the end of the blob.
        return blob.substr(blob.size() > 16 ? blob.size() - 16 : 0);
    };
    if (auto ecc = certtostore::UnmarshalECC(blob, 1, getter)) {
        (void)certtostore::ToPKey(*ecc);
    }
    return 0;
}
