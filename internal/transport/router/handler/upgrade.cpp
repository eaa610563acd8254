#include "internal/transport/router/handler/upgrade.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <vector>

#include "base/sprintf.h"
#include "internal/transport/router/handler/dump.h"
#include "internal/transport/utils/utils.h"
#include "logging/logger.h"
#include "net/http/grammar.h"
#include "net/http1/client.h"

namespace kelvane::handler {

namespace {

std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) {
            ++i;
        }
        std::size_t start = i;
        while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) {
            ++i;
        }
        if (i > start) {
            out.push_back(s.substr(start, i - start));
        }
    }
    return out;
}

// A decimal integer with an optional sign that fits 64 bits, or the reason it is not one.
base::Result<std::int64_t> atoi(std::string_view s) {
    std::string_view digits = s;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return base::Errorf("strconv.Atoi: parsing %q: invalid syntax", s);
    }
    std::uint64_t value = 0;
    const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                         : std::uint64_t(std::numeric_limits<std::int64_t>::max());
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return base::Errorf("strconv.Atoi: parsing %q: invalid syntax", s);
        }
        auto d = static_cast<std::uint64_t>(c - '0');
        if (value > (limit - d) / 10) {
            overflow = true;
        } else {
            value = value * 10 + d;
        }
    }
    if (overflow) {
        return base::Errorf("strconv.Atoi: parsing %q: value out of range", s);
    }
    if (negative) {
        return value == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
    }
    return static_cast<std::int64_t>(value);
}

}  // namespace

std::string HTTPStatusError::Text() const { return base::Sprintf("unexpected HTTP status %d from target", StatusCode); }

base::Result<std::int64_t> parseStatusCode(std::string_view line) {
    auto parts = fields(line);
    if (parts.size() < 2) {
        return base::Errorf("malformed status line: %q", line);
    }
    auto code = atoi(parts[1]);
    if (!code.ok()) {
        return base::Errorf("malformed status code in %q: %w", line, code.error());
    }
    return *code;
}

copier::BufferPool& scratchBuffers() {
    static copier::BufferPool pool;
    return pool;
}

base::Error readUpgradeResponse(net::Conn& target, http::ResponseWriter& w, std::chrono::nanoseconds timeout) {
    const auto& log = logging::DefaultLogger();
    auto buf = scratchBuffers().Get();
    struct Giver {
        copier::BufferPool::Buffer& b;
        ~Giver() { scratchBuffers().Put(std::move(b)); }
    } giveBack{buf};

    log->Debug("Reading response headers from target");
    // One deadline and one size bound for the whole head, so that a target sending line after line can
    // neither hold the stream nor grow the answer without end.
    if (auto err = target.SetReadDeadline(net::DeadlineIn(timeout)); err) {
        return err;
    }
    std::size_t headBytes = 0;
    bool statusLine = true;
    while (true) {
        const std::size_t room = std::min(buf->size(), http1::kAnswerHeadLimit - headBytes);
        auto r = utils::ReadLine(target, buf->data(), room);
        headBytes += r.n;
        std::string_view line(buf->data(), r.n);
        log->Debugf("Read %d bytes: %q", r.n, redactAuthToken(line));
        if (r.err) {
            if (room < buf->size() && base::Is(r.err, utils::ErrBufferTooSmall)) {
                return base::Errorf("upgrade answer head larger than %d bytes", http1::kAnswerHeadLimit);
            }
            return r.err;
        }
        if (statusLine) {
            statusLine = false;
            auto code = parseStatusCode(line);
            if (!code.ok()) {
                return base::Errorf("invalid response - %s", line);
            }
            if (*code != 101) {
                log->Debugf("Target returned HTTP %d", *code);
                return base::Error::Make<HTTPStatusError>(*code);
            }
            continue;
        }
        if (line.substr(0, 2) == "\r\n") {
            return {};
        }
        std::string_view content = line.substr(0, line.size() - 2);
        auto sep = content.find(": ");
        if (sep == std::string_view::npos) {
            continue;
        }
        std::string_view name = content.substr(0, sep);
        std::string_view value = http::TrimOWS(content.substr(sep + 2));
        // The fields go into the HTTP/2 answer and the log: a line break or a blank in them would forge others.
        if (!http::IsToken(name) || !http::ValidFieldValue(value)) {
            return base::Errorf("invalid response header %q", name);
        }
        std::string key = http::CanonicalHeaderKey(name);
        // Compared on the canonical name: a lower-case "upgrade" would otherwise reach the HTTP/2 answer,
        // where connection-specific fields are malformed.
        if (key == "Upgrade" || key == "Connection") {
            log->Debugf("Skipping response header %s: %s", name, value);
            continue;
        }
        log->Debugf("Adding response header %s: %s", key, redactHeaderValue(key, value));
        w.GetHeader().Add(key, std::string(value));
    }
}

}  // namespace kelvane::handler
