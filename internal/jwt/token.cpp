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
    double v = 0;
    if (auto i = n->Int()) {
        v = static_cast<double>(*i);  // the usual form, without going through text
    } else {
        std::string text = n->NumberText();
        char* end = nullptr;
        v = std::strtod(text.c_str(), &end);
        if (end == text.c_str() || *end != '\0') {
            return malformed("a time claim is out of range");
        }
    }
    if (!std::isfinite(v) || v < 0 || v > kMaxNumericDate) {
        return malformed("a time claim is out of range");
    }
    double whole = std::floor(v);
    auto nanos = static_cast<std::int64_t>((v - whole) * 1e9);
    return std::optional<base::Time>(base::Time::Unix(static_cast<std::int64_t>(whole), nanos));
}

// The header checks of `decomposeToken`, steps 3 to 6.
base::Result<TokenHeader> readHeader(std::string_view segment) {
    auto bytes = base::Base64Decode(segment, base::Base64::RawURL);
    if (!bytes.ok()) {
        return base::Error::New("the authorization header format mismatch");
    }
    auto header = base::json::Value::ParseData(*bytes);
    if (!header.ok()) {
        return base::Error::New("the authorization header can not be parsed: " + header.error().Text());
    }
    if (!header->Root().IsObject()) {
        return base::Error::New("the authorization header can not be parsed: not a JSON object");
    }
    auto text = [&](const char* name) {
        auto n = header->Root().Find(name);
        return n && n->IsString() ? n->String() : std::string();
    };
    TokenHeader out;
    out.typ = text("typ");
    out.kid = text("kid");
    out.alg = text("alg");
    out.crit = header->Root().Find("crit").has_value();
    if (out.typ != "JWT") {
        return base::Error::New("the authorization header field type not defined");
    }
    if (out.kid.empty() || out.alg.empty()) {
        return base::Error::New("the authorization header invalid");
    }
    return out;
}

}  // namespace

std::optional<TokenHeader> HeaderMemo::Find(std::string_view segment) const {
    std::shared_lock lock(mu_);
    for (const auto& s : slots_) {
        if (s.segment == segment) {
            return s.header;
        }
    }
    return std::nullopt;
}

void HeaderMemo::Add(std::string_view segment, const TokenHeader& header) {
    std::unique_lock lock(mu_);
    if (slots_.size() < kSlots) {
        slots_.push_back({std::string(segment), header});
        return;
    }
    slots_[next_] = {std::string(segment), header};
    next_ = (next_ + 1) % kSlots;
}

base::Result<DecomposedToken> decomposeToken(std::string_view token, const JwkSet* keys, HeaderMemo* memo) {
    if (token.empty()) {
        return base::Error::New("the authorization header not present");
    }
    const auto first = token.find('.');
    const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.size() > kMaxTokenSize) {
        return base::Error::New("the authorization header is not valid");
    }
    DecomposedToken out;
    const std::string_view segment = token.substr(0, first);
    auto known = memo != nullptr ? memo->Find(segment) : std::nullopt;
    if (known) {
        out.header = std::move(*known);
    } else {
        auto header = readHeader(segment);
        if (!header.ok()) {
            return header.error();
        }
        out.header = std::move(header).value();
    }
    if (keys == nullptr) {
        return base::Error::New("unable to validate token. No trusted keys set");
    }
    auto key = findTrustedKey(*keys, out.header);
    if (!key.ok()) {
        return key.error();
    }
    out.key = std::move(key).value();
    // Only headers of trusted keys are remembered, so that others cannot push them out.
    if (memo != nullptr && !known) {
        memo->Add(segment, out.header);
    }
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
