#pragma once

// The configuration records of an uplink as the cloud sends them in the uplink feature's desired properties,
// with their JSON forms. Plain values without locks; their owners guard them. Lists and maps that the cloud may
// leave out are optional: absent (null) and empty differ, in JSON and in comparisons.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "base/url.h"
#include "base/wildcard.h"

namespace kelvane::model {

/// How `Certificate::Key` identifies a certificate. JSON form: the name as a text.
enum class CertificateType : std::uint8_t {
    Unknown = 0,
    SHA1 = 1,
    SubjectKeyIdentifier = 2,
    UniqueName = 3,
    KeyName = 4,
};

/// "UNKNOWN", "SHA1", "SUBJECT_KEY_IDENTIFIER", "UNIQUE_NAME", "KEY_NAME"; "UNKNOWN" for values outside these.
std::string String(CertificateType t);

/// A reference into a certificate store.
struct Certificate {
    std::string StoreLocation;
    std::string StoreName;
    CertificateType Type = CertificateType::Unknown;
    std::string Key;
    friend bool operator==(const Certificate&, const Certificate&) = default;
};

/// One trusted root: inline (DER in standard base64) or in a store.
struct CertificateInfo {
    std::string InlineCert;
    Certificate Store;
    friend bool operator==(const CertificateInfo&, const CertificateInfo&) = default;
};

/// A role name. Ranks: "" is 0, "administrator" 1, any other role -1.
class AccessLevel {
  public:
    AccessLevel() = default;
    AccessLevel(std::string role) : role_(std::move(role)) {}  // NOLINT(google-explicit-constructor)
    AccessLevel(const char* role) : role_(role) {}             // NOLINT(google-explicit-constructor)

    [[nodiscard]] const std::string& String() const { return role_; }
    [[nodiscard]] int Rank() const;
    /// The rank of this role minus the rank of other: negative when other ranks higher.
    [[nodiscard]] int Compare(const AccessLevel& other) const { return Rank() - other.Rank(); }

    friend bool operator==(const AccessLevel&, const AccessLevel&) = default;

  private:
    std::string role_;
};

/// The access levels in rank order.
const std::vector<AccessLevel>& AccessLevels();

/// A claim the token must carry: a JSONPath into the token body and the accepted values.
struct Claim {
    std::string JsonPath;
    std::optional<std::vector<std::string>> RequiredValues;
    friend bool operator==(const Claim&, const Claim&) = default;
};

/// Wildcard path patterns of a target ("*" any run, "?" one character). Runs of "*" are reduced on reading
/// and construction, so the written form shows the reduced patterns.
class Paths {
  public:
    Paths() = default;
    explicit Paths(const std::vector<std::string>& patterns);

    /// True when any pattern matches the whole text.
    [[nodiscard]] bool Matches(std::string_view text) const;
    [[nodiscard]] std::vector<std::string> Patterns() const;
    [[nodiscard]] std::size_t size() const { return patterns_.size(); }

    friend bool operator==(const Paths&, const Paths&) = default;

  private:
    std::vector<base::Wildcard> patterns_;
};

/// Path patterns within one local target. A target without "paths" (absent or null) matches no path.
struct Target {
    std::optional<model::Paths> Paths;
    friend bool operator==(const Target&, const Target&) = default;
};

/// Target name (a key of the local targets option) to its patterns.
class Targets : public std::map<std::string, Target> {
  public:
    using std::map<std::string, Target>::map;

    /// The target that a tunnelled request path ("/name/rest") opens: the entry named by the first segment
    /// whose patterns match the rest; none when there is no such entry, it has no patterns, or none matches.
    [[nodiscard]] std::optional<Target> Matches(std::string_view requestPath) const;
    /// The JSON text of the map.
    [[nodiscard]] std::string String() const;
};

/// One grant of access.
struct Channel {
    std::optional<model::Targets> Targets;
    AccessLevel Role;
    int Limit = 0;          ///< most streams to the channel's target at once; 0 = no limit
    base::Time ValidUntil;  ///< the zero time means no end
    std::optional<std::vector<Claim>> Claims;

    /// Whether the streams of this channel (as it was) must be cut when it becomes other, given its number of
    /// active streams: targets or role changed, claims changed, other's positive limit is exceeded, or other's
    /// end lies before now.
    [[nodiscard]] bool DisconnectRequired(const Channel& other, int currentConnections,
                                          base::Time now = base::Time::Now()) const;

    friend bool operator==(const Channel&, const Channel&) = default;
};

/// Channel name to channel.
using Rules = std::map<std::string, Channel>;

/// Who may use the uplink and how much; limits of 0 mean no limit.
struct Access {
    std::string Realm;
    std::optional<model::Rules> Rules;
    int ConnectionLimit = 0;
    int ConnectionLimitPerUser = 0;
    int SessionLimit = 0;
    int SessionLimitPerUser = 0;
    friend bool operator==(const Access&, const Access&) = default;
};

/// The configuration of one uplink (keyed by its uplink id).
struct UplinkConnection {
    bool Enabled = false;
    std::string RemoteAddress;
    std::optional<std::vector<CertificateInfo>> TrustedCAs;
    model::Access Access;

    /// The video broker's URL. An address without port gets the scheme's default (443 for https, 80 for
    /// http) on its host, and RemoteAddress is rewritten to it; an origin loses one trailing "/", an address
    /// with a path keeps it. Errors: the parser's, "host of url `%s` must not be empty", "expected https or
    /// http url scheme, but got %s".
    base::Result<base::Url> VideoBrokerUrl();

    friend bool operator==(const UplinkConnection&, const UplinkConnection&) = default;
};

/// A new configuration with every field zero: disabled, no address, no roots, no rules.
UplinkConnection DefaultUplinkConnection();

/// What an authorised request is bound to (never serialised).
struct ChannelInfo {
    std::string Name;
    std::string Target;
    int Limit = 0;
    std::string Username;
    base::Time ValidUntil;
    std::string SessionId;
};

// JSON forms.
void WriteJson(base::json::Writer& w, CertificateType t);
base::Error ReadJson(const base::json::Node& n, CertificateType& t, base::json::ReadContext& ctx);
inline bool IsEmptyJson(CertificateType t) { return t == CertificateType::Unknown; }

void WriteJson(base::json::Writer& w, const AccessLevel& l);
base::Error ReadJson(const base::json::Node& n, AccessLevel& l, base::json::ReadContext& ctx);
inline bool IsEmptyJson(const AccessLevel& l) { return l.String().empty(); }

void WriteJson(base::json::Writer& w, const Paths& p);
base::Error ReadJson(const base::json::Node& n, Paths& p, base::json::ReadContext& ctx);

void WriteJson(base::json::Writer& w, const Targets& t);
base::Error ReadJson(const base::json::Node& n, Targets& t, base::json::ReadContext& ctx);

constexpr std::string_view JsonName(const Certificate*) { return "Certificate"; }
constexpr auto JsonFields(const Certificate*) {
    using base::json::Always;
    using base::json::IfSet;
    return std::make_tuple(Always("storeLocation", &Certificate::StoreLocation),
                           Always("storeName", &Certificate::StoreName), IfSet("type", &Certificate::Type),
                           IfSet("key", &Certificate::Key));
}

constexpr std::string_view JsonName(const CertificateInfo*) { return "CertificateInfo"; }
constexpr auto JsonFields(const CertificateInfo*) {
    using base::json::Always;
    using base::json::IfSet;
    return std::make_tuple(IfSet("certificate", &CertificateInfo::InlineCert),
                           Always("store", &CertificateInfo::Store));
}

constexpr std::string_view JsonName(const Claim*) { return "Claim"; }
constexpr auto JsonFields(const Claim*) {
    using base::json::Always;
    return std::make_tuple(Always("path", &Claim::JsonPath), Always("values", &Claim::RequiredValues));
}

constexpr std::string_view JsonName(const Target*) { return "Target"; }
constexpr auto JsonFields(const Target*) {
    using base::json::Always;
    return std::make_tuple(Always("paths", &Target::Paths));
}

constexpr std::string_view JsonName(const Channel*) { return "Channel"; }
constexpr auto JsonFields(const Channel*) {
    using base::json::Always;
    using base::json::IfSet;
    return std::make_tuple(Always("targets", &Channel::Targets), IfSet("role", &Channel::Role),
                           IfSet("connectionLimit", &Channel::Limit), Always("validUntil", &Channel::ValidUntil),
                           Always("claims", &Channel::Claims));
}

constexpr std::string_view JsonName(const Access*) { return "Access"; }
constexpr auto JsonFields(const Access*) {
    using base::json::Always;
    using base::json::IfSet;
    return std::make_tuple(Always("realm", &Access::Realm), Always("rules", &Access::Rules),
                           IfSet("connectionLimit", &Access::ConnectionLimit),
                           IfSet("userConnectionLimit", &Access::ConnectionLimitPerUser),
                           IfSet("sessionLimit", &Access::SessionLimit),
                           IfSet("userSessionLimit", &Access::SessionLimitPerUser));
}

constexpr std::string_view JsonName(const UplinkConnection*) { return "UplinkConnection"; }
constexpr auto JsonFields(const UplinkConnection*) {
    using base::json::Always;
    return std::make_tuple(
        Always("enabled", &UplinkConnection::Enabled), Always("remoteAddress", &UplinkConnection::RemoteAddress),
        Always("trustedCAs", &UplinkConnection::TrustedCAs), Always("access", &UplinkConnection::Access));
}

}  // namespace kelvane::model

namespace kelvane::base::json {
template <>
struct TypeName<model::CertificateType> {
    static std::string Get() { return "model.CertificateType"; }
};
template <>
struct TypeName<model::AccessLevel> {
    static std::string Get() { return "model.AccessLevel"; }
};
template <>
struct TypeName<model::Paths> {
    static std::string Get() { return "model.Paths"; }
};
template <>
struct TypeName<model::Targets> {
    static std::string Get() { return "model.Targets"; }
};
}  // namespace kelvane::base::json
