#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::http2 {

/// Checks one request stream against the HTTP/2 message rules that the framing library leaves to us (its own
/// checks are off because they refuse "Connection" and "Upgrade", which the tunnel must pass): legal lower-case
/// names, values without NUL, CR or LF, known pseudo-headers that come first, once and non-empty, `:protocol`
/// only with extended CONNECT enabled, the pseudo-headers each method needs (every CONNECT carries authority,
/// scheme and path), no connection-specific fields other than "connection" and "upgrade", content-length
/// against the DATA received, trailers that end the stream, and the header-list size limit.
/// A false result means the stream must be reset; `Reason` says why. A head that is well-formed HTTP/2 but
/// must not go on (a `:method` that is not a token, a `:path` with blanks, control characters, '#' or dot
/// segments, a value with control characters other than NUL, CR and LF) makes `OnHeadEnd` return false with
/// `BadRequest` true instead: such a stream is answered 400, and its further frames are checked as usual.
/// Not thread-safe.
class RequestValidator {
  public:
    RequestValidator(bool extendedConnect, std::size_t maxHeaderListSize)
        : extendedConnect_(extendedConnect), maxHeaderListSize_(maxHeaderListSize) {}

    /// One field of the request head, or of the trailers after `BeginTrailers`.
    bool OnField(std::string_view name, std::string_view value);
    /// The request head is complete; endStream tells whether its HEADERS frame ended the stream.
    bool OnHeadEnd(bool endStream);
    void BeginTrailers();
    bool OnTrailersEnd(bool endStream);
    /// DATA payload received.
    bool OnData(std::size_t n);
    /// The peer ended the stream (END_STREAM on DATA or HEADERS).
    bool OnEndStream();

    [[nodiscard]] const std::string& Reason() const { return reason_.empty() ? refusal_ : reason_; }
    [[nodiscard]] bool Failed() const { return !reason_.empty(); }
    /// `OnHeadEnd` found a head to answer with 400 (`Failed` stays false).
    [[nodiscard]] bool BadRequest() const { return badRequest_; }

    [[nodiscard]] const std::string& Method() const { return method_; }
    [[nodiscard]] const std::string& Scheme() const { return scheme_; }
    [[nodiscard]] const std::string& Authority() const { return authority_; }
    [[nodiscard]] const std::string& Path() const { return path_; }
    [[nodiscard]] const std::string& Protocol() const { return protocol_; }
    [[nodiscard]] bool HasProtocol() const { return (seen_ & kProtocol) != 0; }
    /// Declared content-length, -1 when undeclared.
    [[nodiscard]] std::int64_t ContentLength() const { return contentLength_; }
    /// Regular fields of the head and of the trailers, in arrival order (lower-case names).
    [[nodiscard]] std::vector<std::pair<std::string, std::string>>& Fields() { return fields_; }
    [[nodiscard]] std::vector<std::pair<std::string, std::string>>& Trailers() { return trailers_; }

  private:
    enum : unsigned { kMethod = 1, kScheme = 2, kAuthority = 4, kPath = 8, kProtocol = 16 };
    bool fail(std::string reason);
    void refuse(std::string reason);
    bool onPseudo(std::string_view name, std::string_view value);

    bool extendedConnect_;
    std::size_t maxHeaderListSize_;
    std::size_t listSize_ = 0;
    unsigned seen_ = 0;
    bool sawRegular_ = false;
    bool inTrailers_ = false;
    bool ended_ = false;
    std::string method_, scheme_, authority_, path_, protocol_;
    std::int64_t contentLength_ = -1;
    std::uint64_t received_ = 0;
    std::vector<std::pair<std::string, std::string>> fields_;
    std::vector<std::pair<std::string, std::string>> trailers_;
    std::string reason_;
    std::string refusal_;  // the first reason for a 400, reported at the head's end
    bool badRequest_ = false;
};

}  // namespace kelvane::http2
