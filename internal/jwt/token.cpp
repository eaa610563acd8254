#include "internal/jwt/token.h"

#include <cmath>
#include <cstdlib>

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/sprintf.h"
#include "internal/jwt/log.h"

namespace kelvane::jwt {

namespace {

// The latest NumericDate taken: 9999-12-31T23:59:59Z. Larger values (and negative ones) would not fit a time.
constexpr double kMaxNumericDate = 253402300799.0;

base::Error malformed(std::string_view why) { return base::Error::New("token is malformed: " + std::string(why)); }
base::Error invalidClaims(std::string_view why) {
    return base::Error::New("token has invalid claims: " + std::string(why));
}

// A time claim: absent gives none; a number of seconds within range gives the time; anything else fails.
base::Result<std::optional<base::Time>> numericDate(const base::json::Node& claims, const char* name) {
    auto n = claims.Find(name);
    if (!n) {
        return std::optional<base::Time>();
    }
    if (n->kind() != base::json::Kind::Number) {
        return malformed("a time claim is not a NumericDate");
    }
    std::string text = n->NumberText();
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !std::isfinite(v) || v < 0 || v > kMaxNumericDate) {
        return malformed("a time claim is out of range");
    }
    double whole = std::floor(v);
    auto nanos = static_cast<std::int64_t>((v - whole) * 1e9);
    return std::optional<base::Time>(base::Time::Unix(static_cast<std::int64_t>(whole), nanos));
}

}  // namespace

base::Result<DecomposedToken> decomposeToken(std::string_view token, const JwkSet* keys) {
    if (token.empty()) {
        return base::Error::New("the authorization header not present");
    }
    const auto first = token.find('.');
    const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.size() > kMaxTokenSize) {
        return base::Error::New("the authorization header is not valid");
    }
    auto headerBytes = base::Base64Decode(token.substr(0, first), base::Base64::RawURL);
    if (!headerBytes.ok()) {
        return base::Error::New("the authorization header format mismatch");
    }
    auto header = base::json::Value::ParseData(*headerBytes);
    if (!header.ok()) {
        return base::Error::New("the authorization header can not be parsed: " + header.error().Text());
    }
    if (!header->Root().IsObject()) {
        return base::Error::New("the authorization header can not be parsed: not a JSON object");
    }
    DecomposedToken out;
    auto text = [&](const char* name) {
        auto n = header->Root().Find(name);
        return n && n->IsString() ? n->String() : std::string();
    };
    out.header.typ = text("typ");
    out.header.kid = text("kid");
    out.header.alg = text("alg");
    out.header.crit = header->Root().Find("crit").has_value();
    if (out.header.typ != "JWT") {
        return base::Error::New("the authorization header field type not defined");
    }
    if (out.header.kid.empty() || out.header.alg.empty()) {
        return base::Error::New("the authorization header invalid");
    }
    if (keys == nullptr) {
        return base::Error::New("unable to validate token. No trusted keys set");
    }
    auto key = findTrustedKey(*keys, out.header);
    if (!key.ok()) {
        return key.error();
    }
    out.key = std::move(key).value();
    out.payload = token.substr(first + 1, second - first - 1);
    return out;
}

base::Result<net::PKeyPtr> findTrustedKey(const JwkSet& keys, const TokenHeader& header) {
    for (const Jwk& k : keys.keys) {
        if (k.kid == header.kid && !k.alg.empty() && base::EqualFold(k.alg, header.alg) && k.key) {
            return k.key;
        }
    }
    return base::Error::New(
        base::Sprintf("jwt token not accepted, key with id %s, algorithm %s is not recognized as trusted issuer",
                      printable(header.kid), printable(header.alg)));
}

base::Result<ParsedToken> parseToken(std::string_view token, const TokenHeader& header, EVP_PKEY* key, base::Time now,
                                     base::Duration skew) {
    const auto first = token.find('.');
    const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        return malformed("token contains an invalid number of segments");
    }
    if (header.crit) {
        return base::Error::New("token is unverifiable: critical header parameters are not supported");
    }
    auto sig = base::Base64Decode(token.substr(second + 1), base::Base64::RawURL);
    if (!sig.ok()) {
        return malformed("could not base64 decode signature");
    }
    if (base::Error e = VerifySignature(header.alg, key, token.substr(0, second), *sig); e) {
        return e;
    }
    auto body = base::Base64Decode(token.substr(first + 1, second - first - 1), base::Base64::RawURL);
    if (!body.ok()) {
        return malformed("could not base64 decode claim");
    }
    auto claims = base::json::Value::ParseData(*body);
    if (!claims.ok() || !claims->Root().IsObject()) {
        return malformed("could not JSON decode claim");
    }
    ParsedToken out;
    out.claims = std::move(claims).value();
    auto exp = numericDate(out.claims.Root(), "exp");
    auto nbf = numericDate(out.claims.Root(), "nbf");
    auto iat = numericDate(out.claims.Root(), "iat");
    for (auto* r : {&exp, &nbf, &iat}) {
        if (!r->ok()) {
            return r->error();
        }
    }
    const std::optional<base::Time>& e = *exp;
    const std::optional<base::Time>& nb = *nbf;
    const std::optional<base::Time>& ia = *iat;
    if (e && now.point() > e->point() + skew) {
        return invalidClaims("token is expired (exp)");
    }
    if (nb && now.point() + skew < nb->point()) {
        return invalidClaims("token is not valid yet (nbf)");
    }
    if (ia && now.point() + skew < ia->point()) {
        return invalidClaims("token used before issued (iat)");
    }
    out.header = header;
    out.expiry = e;
    return out;
}

}  // namespace kelvane::jwt
