#include "internal/proxy/answer.h"

#include <strings.h>
#include <algorithm>
#include <cctype>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "net/errors.h"

namespace kelvane::proxy {
namespace {

bool isDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

bool isTokenChar(unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

base::Error parseStatusLine(std::string_view line, AnswerHead& head) {
    auto malformed = [&] { return base::Errorf("malformed HTTP status line %q", line); };
    // HTTP/d.d SP ddd [SP reason]
    if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || !std::isdigit(static_cast<unsigned char>(line[5])) ||
        line[6] != '.' || !std::isdigit(static_cast<unsigned char>(line[7])) || line[8] != ' ') {
        return malformed();
    }
    std::string_view code = line.substr(9, 3);
    if (!isDigits(code) || code[0] == '0' || (line.size() > 12 && line[12] != ' ')) {
        return malformed();
    }
    head.proto = std::string(line.substr(0, 8));
    head.status = std::stoi(std::string(code));
    head.reason = line.size() > 13 ? std::string(line.substr(13)) : std::string();
    return base::Error();
}

base::Error parseHeaderLine(std::string_view line, AnswerHead& head) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return base::Errorf("malformed header line %q", line);
    }
    std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), [](unsigned char c) { return isTokenChar(c); })) {
        return base::Errorf("malformed header line %q", line);
    }
    head.header.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
    return base::Error();
}

// Reads up to want bytes into out; false when the stream failed.
bool readSome(net::Reader& r, std::size_t want, std::string& out) {
    char buf[4096];
    while (want > 0) {
        net::IoResult res = r.Read(buf, std::min(want, sizeof buf));
        out.append(buf, res.n);
        want -= std::min(want, res.n);
        if (res.err) {
            return false;
        }
    }
    return true;
}

// One line of a chunked body (size line or trailer), without its line end; nothing on failure or overflow.
std::optional<std::string> readShortLine(net::Reader& r) {
    std::string line;
    char c = 0;
    while (line.size() < 1024) {
        net::IoResult res = r.Read(&c, 1);
        if (res.err) {
            return std::nullopt;
        }
        if (res.n == 0) {
            continue;
        }
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return line;
        }
        line += c;
    }
    return std::nullopt;
}

}  // namespace

std::string AnswerHead::Get(std::string_view name) const {
    for (const auto& [k, v] : header) {
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) {
            return v;
        }
    }
    return {};
}

base::Result<AnswerHead> ReadAnswerHead(net::Reader& r, std::size_t limit) {
    AnswerHead head;
    std::string line;
    std::size_t total = 0;
    bool first = true;
    for (;;) {
        char c = 0;
        net::IoResult res = r.Read(&c, 1);
        if (res.err) {
            if (net::IsEOF(res.err)) {
                return total == 0 ? net::ErrEOF : net::ErrUnexpectedEOF;
            }
            return res.err;
        }
        if (res.n == 0) {
            continue;
        }
        if (++total > limit) {
            return base::Errorf("answer head longer than %d bytes", limit);
        }
        if (c != '\n') {
            line += c;
            continue;
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (first) {
            if (base::Error err = parseStatusLine(line, head)) {
                return err;
            }
            first = false;
        } else if (line.empty()) {
            return head;
        } else if (base::Error err = parseHeaderLine(line, head)) {
            return err;
        }
        line.clear();
    }
}

std::string ReadAnswerBody(net::Reader& r, const AnswerHead& head, std::size_t limit) {
    std::string body;
    if ((head.status >= 100 && head.status < 200) || head.status == 204 || head.status == 304) {
        return body;
    }
    if (base::ContainsFold(head.Get("Transfer-Encoding"), "chunked")) {
        for (;;) {
            auto sizeLine = readShortLine(r);
            if (!sizeLine) {
                return body;
            }
            std::string_view sizeText = trim(std::string_view(*sizeLine).substr(0, sizeLine->find(';')));
            if (sizeText.empty() || sizeText.size() > 15 ||
                !std::all_of(sizeText.begin(), sizeText.end(), [](unsigned char c) { return std::isxdigit(c); })) {
                return body;
            }
            std::size_t size = std::stoull(std::string(sizeText), nullptr, 16);
            if (size == 0) {
                return body;
            }
            std::size_t want = std::min(size, limit - body.size());
            if (!readSome(r, want, body) || want < size || !readShortLine(r)) {
                return body;
            }
        }
    }
    std::string cl = head.Get("Content-Length");
    if (!cl.empty()) {
        if (!isDigits(cl) || cl.size() > 18) {
            return body;
        }
        readSome(r, std::min<std::size_t>(std::stoull(cl), limit), body);
        return body;
    }
    readSome(r, limit, body);
    return body;
}

}  // namespace kelvane::proxy
