#pragma once

// The uplink feature's desired and reported properties and the status record of one uplink.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "internal/uplinkservicething/features/uplinkfeature/model/uplink_connection.h"

namespace kelvane::model {

/// "DISCONNECTED", "CONNECTED" or "ERROR".
using ConnectionState = std::string;
inline constexpr std::string_view ConnectionStateDisconnected = "DISCONNECTED";
inline constexpr std::string_view ConnectionStateConnected = "CONNECTED";
inline constexpr std::string_view ConnectionStateError = "ERROR";

/// Why an uplink is in state "ERROR"; "" when none.
using ErrorCode = std::string;
inline constexpr std::string_view ErrorCodeConfig = "E_CONFIG";
inline constexpr std::string_view ErrorCodeClientCert = "E_CLIENT_CERT";
inline constexpr std::string_view ErrorCodeOidc = "E_OIDC";
inline constexpr std::string_view ErrorCodeConnection = "E_CONNECTION";

/// The status of one uplink. Count is absent until counts are reported; absent and empty differ.
struct Connection {
    ConnectionState State;
    std::string ClientURL;
    std::optional<std::map<std::string, int>> Count;
    model::ErrorCode ErrorCode;
    std::string ErrorMessage;
    friend bool operator==(const Connection&, const Connection&) = default;
};

/// State "DISCONNECTED" and nothing else.
Connection NewConnectionPropertiesDisconnected();
/// State "CONNECTED" with the client URL the broker reported.
Connection NewConnectionPropertiesConnected(std::string clientURL);
/// State "ERROR" with the code and the failure's text as message.
Connection NewConnectionPropertiesError(model::ErrorCode code, const base::Error& err);

/// The uplink feature's desired properties: uplink id to configuration. Other members are ignored on reading.
struct DesiredProperties {
    std::map<std::string, UplinkConnection> UplinkConnections;
    friend bool operator==(const DesiredProperties&, const DesiredProperties&) = default;
};

/// The uplink feature's reported properties; an empty map is left out, so both empty give "{}".
struct Properties {
    std::map<std::string, UplinkConnection> Configuration;
    std::map<std::string, model::Connection> Status;

    /// Both maps become new, empty maps.
    void Reset();
    friend bool operator==(const Properties&, const Properties&) = default;
};

/// Reads a desired-properties document (a missing "configuration" gives an empty map).
base::Result<DesiredProperties> ParseDesiredProperties(std::string_view text);

constexpr std::string_view JsonName(const Connection*) { return "Connection"; }
constexpr auto JsonFields(const Connection*) {
    using base::json::Always;
    using base::json::IfSet;
    return std::make_tuple(Always("state", &Connection::State), IfSet("clientUrl", &Connection::ClientURL),
                           IfSet("connectionCount", &Connection::Count), Always("errorCode", &Connection::ErrorCode),
                           Always("errorMessage", &Connection::ErrorMessage));
}

constexpr std::string_view JsonName(const DesiredProperties*) { return "DesiredProperties"; }
constexpr auto JsonFields(const DesiredProperties*) {
    using base::json::Always;
    return std::make_tuple(Always("configuration", &DesiredProperties::UplinkConnections));
}

constexpr std::string_view JsonName(const Properties*) { return "Properties"; }
constexpr auto JsonFields(const Properties*) {
    using base::json::IfSet;
    return std::make_tuple(IfSet("configuration", &Properties::Configuration), IfSet("status", &Properties::Status));
}

}  // namespace kelvane::model
