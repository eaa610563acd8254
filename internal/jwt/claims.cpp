#include "internal/jwt/claims.h"

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/sprintf.h"
#include "base/timetext.h"
#include "internal/jwt/log.h"

namespace kelvane::jwt {

namespace {

// The type names that %T gives the values of a decoded token body.
std::string typeName(const base::json::Node& n) {
    switch (n.kind()) {
        case base::json::Kind::Null:
            return "<nil>";
        case base::json::Kind::Bool:
            return "bool";
        case base::json::Kind::Number:
            return "float64";
        case base::json::Kind::String:
            return "string";
        case base::json::Kind::Array:
            return "[]interface {}";
        case base::json::Kind::Object:
            return "map[string]interface {}";
    }
    return "<nil>";
}

void splitBlanks(const std::string& s, std::vector<std::string>& out) {
    std::size_t start = 0;
    for (;;) {
        auto blank = s.find(' ', start);
        out.push_back(s.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos) {
            return;
        }
        start = blank + 1;
    }
}

bool allStrings(const std::vector<base::json::Node>& items) {
    for (const auto& i : items) {
        if (!i.IsString()) {
            return false;
        }
    }
    return true;
}

// The values of a list of items: strings as they are when all are strings, otherwise each item expanded.
base::Result<std::vector<std::string>> listValues(const std::vector<base::json::Node>& items) {
    std::vector<std::string> out;
    if (allStrings(items)) {
        for (const auto& i : items) {
            out.push_back(i.String());
        }
        return out;
    }
    for (const auto& item : items) {
        if (item.IsString()) {
            splitBlanks(item.String(), out);
        } else if (item.IsArray() && allStrings(item.Elements())) {
            for (const auto& e : item.Elements()) {
                out.push_back(e.String());
            }
        } else {
            log()->Warnf("Unexpected nested claim item type %s", typeName(item));
            return base::Error::New("unexpected nested claim item type " + typeName(item));
        }
    }
    return out;
}

}  // namespace

base::Result<std::vector<std::string>> parseClaimValues(const base::jsonpath::Match& value) {
    if (!value.definite) {
        return listValues(value.nodes);
    }
    const base::json::Node& n = value.nodes.at(0);
    if (n.IsString()) {
        std::vector<std::string> out;
        splitBlanks(n.String(), out);
        return out;
    }
    if (n.IsArray()) {
        return listValues(n.Elements());
    }
    log()->Warnf("Unexpected claim item type %s", typeName(n));
    return base::Error::New("unexpected claim item type " + typeName(n));
}

bool hasRequiredClaims(const base::json::Node& body, const std::optional<std::vector<model::Claim>>& claims) {
    if (!claims || claims->empty()) {
        log()->Warn("Unexpected empty claims at uplink model");
        return false;
    }
    for (const model::Claim& claim : *claims) {
        auto match = base::jsonpath::Eval(claim.JsonPath, body);
        if (!match.ok()) {
            log()->Debugf("Claim '%s' is missing at token body", claim.JsonPath);
            continue;
        }
        auto values = parseClaimValues(*match);
        if (!values.ok()) {
            log()->Warnf("Failed to parse claim values for claim at path '%s': %v", claim.JsonPath, values.error());
            continue;
        }
        if (values->empty()) {
            log()->Warnf("Unexpected empty token claim values for claim at path '%s'", claim.JsonPath);
            continue;
        }
        const std::vector<std::string> required = claim.RequiredValues.value_or(std::vector<std::string>{});
        for (const auto& have : *values) {
            for (const auto& want : required) {
                if (base::EqualFold(have, want)) {
                    return true;
                }
            }
        }
        log()->Debugf("Claim does not match required values %v at path '%s'", required, claim.JsonPath);
    }
    return false;
}

base::Result<std::string> checkRoles(const std::optional<model::Rules>& rules, const base::json::Node& body,
                                     std::string_view path, base::Time now) {
    if (!rules) {
        return base::Error::New("access denied - invalid configuration, access rules not set");
    }
    if (rules->empty()) {
        return base::Error::New("access denied - no rules defined");
    }
    const std::pair<const std::string, model::Channel>* selected = nullptr;
    std::optional<base::Time> latestExpired;
    for (const auto& rule : *rules) {
        const auto& [name, channel] = rule;
        log()->Debugf("check role against channel '%s'", name);
        if (!channel.Targets || !channel.Targets->Matches(path)) {
            log()->Infof("Request path '%s' does not match targets '%s' of rule '%s'", printable(path, 1024),
                         channel.Targets ? channel.Targets->String() : std::string("null"), name);
            continue;
        }
        if (!hasRequiredClaims(body, channel.Claims)) {
            continue;
        }
        if (!channel.ValidUntil.IsZero() && channel.ValidUntil.point() < now.point()) {
            log()->Debugf("skipping expired channel - shall be already removed %v",
                          base::json::Marshal(channel).value_or(std::string()));
            if (!latestExpired || latestExpired->point() < channel.ValidUntil.point()) {
                latestExpired = channel.ValidUntil;
            }
            continue;
        }
        if (selected == nullptr || selected->second.Role.Compare(channel.Role) < 0) {
            selected = &rule;
        }
    }
    if (selected != nullptr) {
        return selected->first;
    }
    if (latestExpired) {
        return base::Error::New("access denied - expired. Access was allowed until " +
                                base::FormatRFC3339(*latestExpired));
    }
    return base::Error::New("access denied - no matching channel definition found");
}

base::Result<std::string> checkRoles(const std::optional<model::Rules>& rules, std::string_view payloadSegment,
                                     std::string_view path, base::Time now) {
    if (!rules) {
        return base::Error::New("access denied - invalid configuration, access rules not set");
    }
    auto body = base::Base64Decode(payloadSegment, base::Base64::RawURL);
    if (!body.ok()) {
        return base::Error::New(base::Sprintf("token body is not BASE64 (RFC-4648) encoded: %v", body.error()));
    }
    auto parsed = base::json::Value::Parse(*body);
    if (!parsed.ok()) {
        // The body is token text: only its length is logged.
        logging::DefaultLogger()->Infof("Failed to parse token body (%d bytes). Err: %s",
                                        static_cast<int>(body->size()), parsed.error().Text());
        return base::Error::New("failed to parse token body");
    }
    return checkRoles(rules, parsed->Root(), path, now);
}

}  // namespace kelvane::jwt
