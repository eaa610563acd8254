#pragma once

// The Ditto protocol envelope that carries every twin command, event, response and live message, and the
// builders of the envelopes the connector sends. Pure data handling.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace kelvane::dittoprotocol {

/// namespace/thing/things/channel/criterion/action. The group "things" is implied.
struct Topic {
    std::string Namespace;
    std::string ThingID;
    std::string Channel;
    std::string Criterion;
    std::string Action;  ///< may itself contain "/" (a two-level live-message subject)

    /// The JSON string token: the five texts joined with the group, copied without escaping.
    [[nodiscard]] std::string JsonToken() const;
    friend bool operator==(const Topic&, const Topic&) = default;
};

/// Reads a topic from its JSON string token (with its double quotes; escapes are not decoded). None when the
/// token is not a quoted text of at least five parts with "things" as the third, or six for a criterion other
/// than "errors".
std::optional<Topic> ParseTopic(std::string_view token);

/// A three-valued boolean: not set, true, false. Only true and false are written; reading takes exactly the
/// JSON literals true and false and leaves the value unchanged for anything else.
class ConditionalBool {
  public:
    constexpr ConditionalBool() = default;
    constexpr explicit ConditionalBool(std::uint8_t v) : v_(v) {}

    void Set(bool b) { v_ = b ? 1 : 2; }
    [[nodiscard]] constexpr std::uint8_t value() const { return v_; }

    static const ConditionalBool True;
    static const ConditionalBool False;
    static const ConditionalBool Nil;

    friend bool operator==(const ConditionalBool&, const ConditionalBool&) = default;

  private:
    std::uint8_t v_ = 0;
};
inline constexpr ConditionalBool ConditionalBool::True{1};
inline constexpr ConditionalBool ConditionalBool::False{2};
inline constexpr ConditionalBool ConditionalBool::Nil{0};

using IfEqual = std::string;

/// The "headers" object; each member is left out when empty.
struct DittoHeader {
    std::string CorrelationId;
    ConditionalBool ResponseRequired;
    std::vector<std::string> RequestedAcks;
    std::string ETag;
    std::string IfMatch;
    std::string IfNoneMatch;
    std::string ReplyTo;
    std::string ContentType;
    dittoprotocol::IfEqual IfEqual;
    friend bool operator==(const DittoHeader&, const DittoHeader&) = default;
};

/// The envelope. Value is raw JSON text, carried unparsed; it must be valid JSON when the envelope is written.
struct DittoPayload {
    dittoprotocol::Topic Topic;
    DittoHeader Headers;
    std::string Path;
    std::string Value;
    std::string Fields;
    int Status = 0;
    std::uint32_t Revision = 0;
    std::string Timestamp;

    /// "Target: THING/PATH. Payload: VALUE", for log and error texts.
    [[nodiscard]] std::string String() const;
    friend bool operator==(const DittoPayload&, const DittoPayload&) = default;
};

/// An inbound envelope with the request id and subject of the MQTT command topic it came on.
struct Message {
    std::string RequestID;
    std::string Action;  ///< the MQTT subject ("modified", "retrieve-response", ...); empty when none
    DittoPayload Payload;
};

/// An HTTP status code.
using StatusCode = int;

/// The first level of an outbound MQTT topic.
using PublishingMethod = std::string;
inline constexpr std::string_view PublishingMethodEvent = "event";

/// The body of a live-message response.
struct ResponsePayload {
    std::string ContentType;
    std::string Data;
};

/// Reads an envelope. Errors: the JSON reader's, and "parse error" for a "topic" that is not a topic.
base::Result<DittoPayload> ParseDittoPayload(std::string_view data);

/// Writes an envelope; fails when Value is not valid JSON or the topic's texts do not make a JSON string.
base::Result<std::string> MarshalDittoPayload(const DittoPayload& p);

/// Parses a message that arrived on "command//DEVICE/req/REQUEST-ID[/SUBJECT...]".
base::Result<Message> ParseMessage(std::string_view topic, std::string_view payload);

/// A twin merge command: content type "application/merge-patch+json", the value as raw JSON.
DittoPayload MakeDittoMerge(std::string ns, std::string thingID, std::string path, std::string value);
/// A twin retrieve command with optional field selection.
DittoPayload MakeDittoRetrieve(std::string ns, std::string thingID, std::string path, std::string fields);
/// The response to a live message. The namespace is left for the caller. A value (and its content type) is
/// set only for non-empty data with content type exactly "application/json".
DittoPayload MakeDittoResponse(std::string thingID, const std::string& path, std::string subject,
                               std::string correlationID, StatusCode status, const ResponsePayload& payload);

// JSON forms.
void WriteJson(base::json::Writer& w, const Topic& t);
base::Error ReadJson(const base::json::Node& n, Topic& t, base::json::ReadContext& ctx);
void WriteJson(base::json::Writer& w, const ConditionalBool& b);
base::Error ReadJson(const base::json::Node& n, ConditionalBool& b, base::json::ReadContext& ctx);
inline bool IsEmptyJson(const ConditionalBool& b) { return b == ConditionalBool::Nil; }
void WriteJson(base::json::Writer& w, const DittoPayload& p);
base::Error ReadJson(const base::json::Node& n, DittoPayload& p, base::json::ReadContext& ctx);

constexpr std::string_view JsonName(const DittoHeader*) { return "DittoHeader"; }
constexpr auto JsonFields(const DittoHeader*) {
    using base::json::IfSet;
    return std::make_tuple(IfSet("correlation-id", &DittoHeader::CorrelationId),
                           IfSet("response-required", &DittoHeader::ResponseRequired),
                           IfSet("requested-acks", &DittoHeader::RequestedAcks), IfSet("etag", &DittoHeader::ETag),
                           IfSet("if-match", &DittoHeader::IfMatch), IfSet("if-none-match", &DittoHeader::IfNoneMatch),
                           IfSet("reply-to", &DittoHeader::ReplyTo), IfSet("content-type", &DittoHeader::ContentType),
                           IfSet("if-equal", &DittoHeader::IfEqual));
}

}  // namespace kelvane::dittoprotocol

namespace kelvane::base::json {
template <>
struct TypeName<dittoprotocol::DittoPayload> {
    static std::string Get() { return "DittoPayload"; }
};
}  // namespace kelvane::base::json
