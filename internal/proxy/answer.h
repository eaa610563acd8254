#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "net/conn.h"

namespace kelvane::proxy {

/// The head of a proxy's answer to CONNECT.
struct AnswerHead {
    std::string proto;  ///< "HTTP/1.1"
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> header;  ///< in order, names as sent

    /// The first value of a header, names compared case-insensitively; empty if absent.
    [[nodiscard]] std::string Get(std::string_view name) const;
};

/// The default limit of an answer head in bytes.
inline constexpr std::size_t kDefaultHeadLimit = 16 * 1024;
/// The most bytes of a refusal's body that are read and reported.
inline constexpr std::size_t kBodyLimit = 64 * 1024;

/// Reads an answer head (status line and header lines up to the empty line) byte by byte, so that every byte
/// after it stays unread on r. Lines end in CR LF or LF. Fails on a malformed status or header line, on a head
/// longer than limit bytes, and with the read error (end of stream: `ErrEOF` before any byte, else
/// `ErrUnexpectedEOF`).
base::Result<AnswerHead> ReadAnswerHead(net::Reader& r, std::size_t limit = kDefaultHeadLimit);

/// Reads the body that follows head, at most limit bytes: by Content-Length, chunked, or up to the end of
/// the stream; none for 1xx, 204 and 304. Returns what could be read; a failure only ends the body early.
std::string ReadAnswerBody(net::Reader& r, const AnswerHead& head, std::size_t limit = kBodyLimit);

}  // namespace kelvane::proxy
