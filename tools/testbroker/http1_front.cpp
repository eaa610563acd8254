#include "tools/testbroker/http1_front.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/sprintf.h"
#include "net/errors.h"

namespace kelvane::testbroker {

namespace {

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return std::string(s);
}

bool parseUint(const std::string& s, int base, std::uint64_t& out) {
    if (s.empty() || s.size() > 16) {
        return false;
    }
    out = 0;
    for (char c : s) {
        int d = -1;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (base == 16 && base::ToLowerAscii(c) >= 'a' && base::ToLowerAscii(c) <= 'f') {
            d = base::ToLowerAscii(c) - 'a' + 10;
        }
        if (d < 0) {
            return false;
        }
        out = out * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    return true;
}

}  // namespace

bool HeaderHasToken(const http::Header& header, const std::string& name, const std::string& token) {
    for (const auto& value : header.Values(name)) {
        std::size_t start = 0;
        while (start <= value.size()) {
            std::size_t comma = value.find(',', start);
            std::string part = trim(std::string_view(value).substr(start, comma - start));
            if (EqualFold(part, token)) {
                return true;
            }
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
    }
    return false;
}

base::Error BufferedConn::fill() {
    if (pos_ > 0) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
    }
    char tmp[4096];
    auto r = Inner()->Read(tmp, sizeof tmp);
    if (r.n > 0) {
        buf_.insert(buf_.end(), tmp, tmp + r.n);
        return {};
    }
    return r.err ? r.err : net::ErrEOF;
}

base::Result<std::string> BufferedConn::ReadLine(std::size_t limit) {
    while (true) {
        auto begin = buf_.begin() + static_cast<std::ptrdiff_t>(pos_);
        auto nl = std::find(begin, buf_.end(), '\n');
        if (nl != buf_.end()) {
            std::string line(begin, nl);
            pos_ = static_cast<std::size_t>(nl - buf_.begin()) + 1;
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return line;
        }
        if (buf_.size() - pos_ > limit) {
            return base::Error::New("line too long");
        }
        if (base::Error err = fill()) {
            return net::IsEOF(err) && buf_.size() > pos_ ? net::ErrUnexpectedEOF : err;
        }
    }
}

net::IoResult BufferedConn::Read(char* buf, std::size_t len) {
    if (pos_ < buf_.size()) {
        std::size_t n = std::min(len, buf_.size() - pos_);
        std::memcpy(buf, buf_.data() + pos_, n);
        pos_ += n;
        return {n, {}};
    }
    return Inner()->Read(buf, len);
}

base::Result<RequestHead> ReadRequestHead(BufferedConn& conn, std::size_t limit) {
    std::size_t used = 0;
    auto first = conn.ReadLine(limit);
    if (!first.ok()) {
        return first.error();
    }
    used += first->size();
    RequestHead head;
    const std::string& line = *first;
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) {
        return base::Errorf("malformed request line %q", line);
    }
    head.method = line.substr(0, sp1);
    head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    head.proto = line.substr(sp2 + 1);
    if (head.method.empty() || head.target.empty() || head.proto.rfind("HTTP/1.", 0) != 0) {
        return base::Errorf("malformed request line %q", line);
    }
    while (true) {
        auto l = conn.ReadLine(limit - std::min(limit, used));
        if (!l.ok()) {
            return l.error();
        }
        if (l->empty()) {
            return head;
        }
        used += l->size();
        std::size_t colon = l->find(':');
        if (colon == std::string::npos || colon == 0) {
            return base::Errorf("malformed header line %q", *l);
        }
        head.header.Add(http::CanonicalHeaderKey(l->substr(0, colon)), trim(std::string_view(*l).substr(colon + 1)));
    }
}

RequestBody::RequestBody(BufferedConn& conn, const RequestHead& head) : conn_(conn) {
    if (HeaderHasToken(head.header, "Transfer-Encoding", "chunked")) {
        chunked_ = true;
        return;
    }
    std::string cl = head.header.Get("Content-Length");
    if (!cl.empty() && !parseUint(cl, 10, remaining_)) {
        headErr_ = base::Errorf("malformed Content-Length %q", cl);
        remaining_ = 0;
    }
    done_ = remaining_ == 0;
}

net::IoResult RequestBody::Read(char* buf, std::size_t len) {
    if (done_) {
        return {0, net::ErrEOF};
    }
    if (chunked_ && remaining_ == 0) {
        auto sizeLine = conn_.ReadLine(4096);
        if (!sizeLine.ok()) {
            return {0, sizeLine.error()};
        }
        std::string sizeText = trim(sizeLine->substr(0, sizeLine->find(';')));
        if (!parseUint(sizeText, 16, remaining_)) {
            return {0, base::Errorf("malformed chunk size %q", *sizeLine)};
        }
        if (remaining_ == 0) {
            // Trailers up to the empty line.
            while (true) {
                auto t = conn_.ReadLine(4096);
                if (!t.ok()) {
                    return {0, t.error()};
                }
                if (t->empty()) {
                    break;
                }
            }
            done_ = true;
            return {0, net::ErrEOF};
        }
    }
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len, remaining_));
    auto r = conn_.Read(buf, want);
    if (r.n == 0) {
        return {0, net::IsEOF(r.err) ? net::ErrUnexpectedEOF : r.err};
    }
    remaining_ -= r.n;
    if (remaining_ == 0) {
        if (chunked_) {
            auto crlf = conn_.ReadLine(16);
            if (!crlf.ok() || !crlf->empty()) {
                return {r.n, crlf.ok() ? base::Error::New("malformed chunk end") : crlf.error()};
            }
        } else {
            done_ = true;
        }
    }
    return {r.n, {}};
}

}  // namespace kelvane::testbroker
