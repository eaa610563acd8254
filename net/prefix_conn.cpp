#include "net/prefix_conn.h"

#include <algorithm>
#include <cstring>

namespace kelvane::net {

IoResult PrefixConn::Read(char* buf, std::size_t len) {
    {
        std::lock_guard lock(mu_);
        if (off_ < prefix_.size()) {
            const std::size_t n = std::min(len, prefix_.size() - off_);
            std::memcpy(buf, prefix_.data() + off_, n);
            off_ += n;
            if (off_ == prefix_.size()) {
                std::string().swap(prefix_);
                off_ = 0;
            }
            return {n, {}};
        }
    }
    return Inner()->Read(buf, len);
}

ConnPtr WithPrefix(ConnPtr inner, std::string prefix) {
    if (prefix.empty()) {
        return inner;
    }
    return std::make_shared<PrefixConn>(std::move(inner), std::move(prefix));
}

}  // namespace kelvane::net
