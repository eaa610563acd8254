#include "base/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <string>

namespace kelvane::base {

Error RandomBytes(unsigned char* buf, std::size_t len) {
    while (len > 0) {
        int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
        if (RAND_bytes(buf, n) != 1) {
            char text[256];
            ERR_error_string_n(ERR_get_error(), text, sizeof text);
            return Error::New(text);
        }
        buf += n;
        len -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace kelvane::base
