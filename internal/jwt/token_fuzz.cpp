// Feeds "JSONPATH\nTOKEN" to the token checks: the header checks and key lookup, the parse with signature and
// time claims, and the channel choice with the first line as a claim's path (so the path evaluator is fuzzed
// on token bodies too).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/jwt/claims.h"
#include "internal/jwt/token.h"
#include "logging/logger.h"

namespace {

using namespace kelvane;

const jwt::JwkSet& keys() {
    static const jwt::JwkSet set = [] {
        logging::SetLogLevel({});
        auto s = jwt::ParseJwkSet(
            R"({"keys":[{"kty":"EC","kid":"ES256-1","alg":"ES256","crv":"P-256",)"
            R"("x":"TwiDVjcJu3cgW8LAqQt6W9axotiZO44kKSMtlMt8D_8","y":"wuE1A4z6P4FVediX7PvpdoB4w35VmcFGjH10Gh8nKYU"},)"
            R"({"kty":"OKP","kid":"EdDSA-1","alg":"EdDSA","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}]})");
        return s.ok() ? *s : jwt::JwkSet{};
    }();
    return set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto nl = in.find('\n');
    std::string_view path = nl == std::string_view::npos ? "$.sub" : in.substr(0, nl);
    std::string_view token = nl == std::string_view::npos ? in : in.substr(nl + 1);

    auto parts = jwt::decomposeToken(token, &keys());
    if (!parts.ok()) {
        return 0;
    }
    const auto now = base::Time::Unix(1700000000);
    (void)jwt::parseToken(token, parts->header, parts->key.get(), now, std::chrono::seconds(60));

    model::Channel ch;
    ch.Targets = model::Targets{{"kxm", model::Target{model::Paths({"/*"})}}};
    ch.Claims = std::vector<model::Claim>{{std::string(path), std::vector<std::string>{"admins", "b"}}};
    model::Channel admin = ch;
    admin.Role = "administrator";
    admin.ValidUntil = base::Time::Unix(1600000000);
    model::Rules rules{{"a", ch}, {"b", admin}};
    (void)jwt::checkRoles(rules, parts->payload, "/kxm/x", now);
    return 0;
}
