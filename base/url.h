#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kelvane::base {

/// A URL that could not be parsed. Its text names the operation and the input, with any password in the
/// input replaced by "xxxxx": parse "http://u:xxxxx@h:99999": invalid port ":99999" after host.
class UrlError : public ErrorBase {
  public:
    UrlError(std::string op, std::string url, std::string reason)
        : op_(std::move(op)), url_(std::move(url)), reason_(std::move(reason)) {}
    [[nodiscard]] std::string Text() const override;
    [[nodiscard]] std::string TypeName() const override { return "*url.Error"; }
    [[nodiscard]] const std::string& Op() const { return op_; }
    /// The input, password redacted.
    [[nodiscard]] const std::string& URL() const { return url_; }
    /// What is wrong, without the operation and input ("missing protocol scheme").
    [[nodiscard]] const std::string& Reason() const { return reason_; }

  private:
    std::string op_, url_, reason_;
};

/// A URL with the checks the standard parser leaves out: a scheme needs "//" and a non-empty host when it
/// has an authority, "host:8080" is not a scheme, ports are 0-65535, and the text form never shows the
/// password unless asked with `StringWithPassword`.
class Url {
  public:
    Url() = default;
    /// Parses an absolute URL or a reference ("/path?q").
    static Result<Url> Parse(std::string_view text);
    /// Parses the request target of an HTTP request: an absolute path with query, or an absolute URL.
    static Result<Url> ParseRequestURI(std::string_view text);

    /// True when the URL has a scheme.
    [[nodiscard]] bool IsAbs() const { return !scheme_.empty(); }
    [[nodiscard]] const std::string& Scheme() const { return scheme_; }
    /// Host with port as written ("example.com:8443", "[::1]:80").
    [[nodiscard]] std::string Host() const;
    /// Host without port and without brackets.
    [[nodiscard]] const std::string& Hostname() const { return hostname_; }
    /// Port text, empty if none.
    [[nodiscard]] const std::string& Port() const { return port_; }
    [[nodiscard]] const std::string& User() const { return user_; }
    [[nodiscard]] const std::string& Password() const { return password_; }
    [[nodiscard]] bool HasUserInfo() const { return hasUser_; }
    [[nodiscard]] bool HasPassword() const { return hasPassword_; }
    /// The decoded path.
    [[nodiscard]] const std::string& Path() const { return path_; }
    /// The path as escaped for the wire.
    [[nodiscard]] std::string EscapedPath() const;
    [[nodiscard]] const std::string& RawQuery() const { return rawQuery_; }
    [[nodiscard]] const std::string& Fragment() const { return fragment_; }
    /// Path and query as sent on a request line ("/" when empty).
    [[nodiscard]] std::string RequestURI() const;

    void SetScheme(std::string s) { scheme_ = std::move(s); }
    /// Sets host and port from "host:port" ("[::1]:80" and bare IPv6 addresses included).
    void SetHost(std::string_view hostport);
    void SetPath(std::string p) { path_ = std::move(p); }
    void SetRawQuery(std::string q) { rawQuery_ = std::move(q); }
    void SetUser(std::string user, std::string password, bool hasPassword);
    void ClearUser();

    /// The URL with the password replaced by "xxxxx", as safe for logs.
    [[nodiscard]] std::string String() const;
    [[nodiscard]] std::string StringWithPassword() const;

    friend bool operator==(const Url&, const Url&) = default;

  private:
    friend struct UrlParser;

    // rawPath_ keeps the path as it was written; EscapedPath uses it while it still decodes to path_.
    std::string scheme_, user_, password_, hostname_, port_, path_, rawPath_, rawQuery_, fragment_;
    bool hasUser_ = false, hasPassword_ = false, hasAuthority_ = false, ipv6_ = false;
};

/// Escapes text for use as one query key or value ("a b" -> "a+b").
std::string QueryEscape(std::string_view s);
/// Undoes `QueryEscape` ("+" becomes a blank); fails on a malformed %-escape.
Result<std::string> QueryUnescape(std::string_view s);
/// Escapes text for use as one path segment ("a/b c" -> "a%2Fb%20c").
std::string PathEscape(std::string_view s);
/// Undoes %-escapes ("+" stays); fails on a malformed %-escape.
Result<std::string> PathUnescape(std::string_view s);
/// The key/value pairs of a raw query in their order ("a=1&b&a=2"); fails on the first malformed escape.
Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view rawQuery);

}  // namespace kelvane::base
