#include "dittoprotocol/dittoprotocol.h"

#include <array>

#include "base/sprintf.h"

namespace kelvane::dittoprotocol {

namespace {

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.emplace_back(s.substr(start));
            return parts;
        }
        parts.emplace_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

constexpr std::array<std::string_view, 8> kPayloadMembers = {"topic",  "headers", "path",     "value",
                                                             "fields", "status",  "revision", "timestamp"};

}  // namespace

std::string Topic::JsonToken() const {
    std::string s = "\"";
    s += Namespace;
    s += '/';
    s += ThingID;
    s += "/things/";
    s += Channel;
    s += '/';
    s += Criterion;
    s += '/';
    s += Action;
    s += '"';
    return s;
}

std::optional<Topic> ParseTopic(std::string_view token) {
    if (token.size() <= 2 || token.front() != '"' || token.back() != '"') {
        return std::nullopt;
    }
    auto parts = split(token.substr(1, token.size() - 2), '/');
    if (parts.size() < 4 || parts[2] != "things") {
        return std::nullopt;
    }
    if (parts.size() < 5) {
        return std::nullopt;
    }
    if (parts[4] == "errors") {
        return Topic{parts[0], parts[1], parts[3], "errors", ""};
    }
    if (parts.size() < 6) {
        return std::nullopt;
    }
    std::string action = parts[5];
    for (std::size_t i = 6; i < parts.size(); ++i) {
        action += '/';
        action += parts[i];
    }
    return Topic{parts[0], parts[1], parts[3], parts[4], std::move(action)};
}

std::string DittoPayload::String() const {
    return base::Sprintf("Target: %s/%s. Payload: %s", Topic.ThingID, Path, Value);
}

// ---------------------------------------------------------------------------------------------------------------
// JSON forms

void WriteJson(base::json::Writer& w, const Topic& t) {
    // The texts go unescaped, so the token must still be a valid JSON string; `Raw` checks that.
    w.Raw(t.JsonToken());
}

base::Error ReadJson(const base::json::Node& n, Topic& t, base::json::ReadContext& /*ctx*/) {
    std::string token = n.Raw().empty() ? n.Dump() : std::string(n.Raw());
    auto topic = ParseTopic(token);
    if (!topic) {
        return base::Error::New("parse error");
    }
    t = std::move(*topic);
    return {};
}

void WriteJson(base::json::Writer& w, const ConditionalBool& b) {
    if (b == ConditionalBool::True) {
        w.Bool(true);
    } else if (b == ConditionalBool::False) {
        w.Bool(false);
    } else {
        w.Null();
    }
}

base::Error ReadJson(const base::json::Node& n, ConditionalBool& b, base::json::ReadContext& /*ctx*/) {
    if (n.kind() == base::json::Kind::Bool) {
        b.Set(n.Bool());
    }
    return {};
}

void WriteJson(base::json::Writer& w, const DittoPayload& p) {
    w.BeginObject();
    w.Key("topic");
    WriteJson(w, p.Topic);
    w.Key("headers");
    base::json::WriteJson(w, p.Headers);
    w.Key("path");
    w.String(p.Path);
    if (!p.Value.empty()) {
        w.Key("value");
        w.Raw(p.Value);
    }
    if (!p.Fields.empty()) {
        w.Key("fields");
        w.String(p.Fields);
    }
    if (p.Status != 0) {
        w.Key("status");
        w.Int(p.Status);
    }
    if (p.Revision != 0) {
        w.Key("revision");
        w.Uint(p.Revision);
    }
    if (!p.Timestamp.empty()) {
        w.Key("timestamp");
        w.String(p.Timestamp);
    }
    w.EndObject();
}

base::Error ReadJson(const base::json::Node& n, DittoPayload& p, base::json::ReadContext& ctx) {
    if (n.IsNull()) {
        return {};
    }
    if (!n.IsObject()) {
        return base::json::TypeError(n, "protocol.DittoPayload", ctx);
    }
    ctx.structName = "DittoPayload";
    for (const auto& [key, child] : n.Members()) {
        std::size_t field = kPayloadMembers.size();
        for (std::size_t i = 0; i < kPayloadMembers.size() && field == kPayloadMembers.size(); ++i) {
            if (key == kPayloadMembers[i]) {
                field = i;
            }
        }
        for (std::size_t i = 0; i < kPayloadMembers.size() && field == kPayloadMembers.size(); ++i) {
            if (base::json::EqualFold(key, kPayloadMembers[i])) {
                field = i;
            }
        }
        if (field == kPayloadMembers.size()) {
            continue;
        }
        ctx.path.emplace_back(kPayloadMembers[field]);
        base::Error err;
        switch (field) {
            case 0:
                err = ReadJson(child, p.Topic, ctx);
                break;
            case 1:
                err = base::json::ReadJson(child, p.Headers, ctx);
                break;
            case 2:
                err = base::json::ReadJson(child, p.Path, ctx);
                break;
            case 3:
                // Carried as the exact source text, like a raw message.
                p.Value = child.Raw().empty() ? child.Dump() : std::string(child.Raw());
                break;
            case 4:
                err = base::json::ReadJson(child, p.Fields, ctx);
                break;
            case 5:
                err = base::json::ReadJson(child, p.Status, ctx);
                break;
            case 6:
                err = base::json::ReadJson(child, p.Revision, ctx);
                break;
            default:
                err = base::json::ReadJson(child, p.Timestamp, ctx);
                break;
        }
        ctx.path.pop_back();
        ctx.structName = "DittoPayload";
        if (err) {
            return err;
        }
    }
    return {};
}

base::Result<DittoPayload> ParseDittoPayload(std::string_view data) {
    return base::json::Unmarshal<DittoPayload>(data);
}

base::Result<std::string> MarshalDittoPayload(const DittoPayload& p) { return base::json::Marshal(p); }

base::Result<Message> ParseMessage(std::string_view topic, std::string_view payload) {
    if (topic.substr(0, 9) != "command//") {
        return base::Errorf("expected command prefix, but got: %s", topic);
    }
    auto tokens = split(topic, '/');
    if (tokens.size() < 5) {
        return base::Errorf("expected command token of len 5, but got: %v", tokens);
    }
    if (tokens[3] != "req") {
        return base::Errorf("expected 'req' token, but got: %v", tokens[3]);
    }
    std::string subject = tokens.size() >= 6 ? tokens[5] : std::string();
    auto parsed = ParseDittoPayload(payload);
    if (!parsed) {
        return base::Errorf("failed to parse payload as ditto payload: %s", parsed.error());
    }
    return Message{tokens[4], std::move(subject), std::move(*parsed)};
}

DittoPayload MakeDittoMerge(std::string ns, std::string thingID, std::string path, std::string value) {
    DittoPayload p;
    p.Topic = Topic{std::move(ns), std::move(thingID), "twin", "commands", "merge"};
    p.Path = std::move(path);
    p.Headers.ContentType = "application/merge-patch+json";
    p.Value = std::move(value);
    return p;
}

DittoPayload MakeDittoRetrieve(std::string ns, std::string thingID, std::string path, std::string fields) {
    DittoPayload p;
    p.Topic = Topic{std::move(ns), std::move(thingID), "twin", "commands", "retrieve"};
    p.Path = std::move(path);
    p.Fields = std::move(fields);
    return p;
}

DittoPayload MakeDittoResponse(std::string thingID, const std::string& path, std::string subject,
                               std::string correlationID, StatusCode status, const ResponsePayload& payload) {
    DittoPayload p;
    p.Path = base::Sprintf("%s/outbox/messages/%s", path, subject);
    p.Topic = Topic{"", std::move(thingID), "live", "messages", std::move(subject)};
    p.Headers.CorrelationId = std::move(correlationID);
    p.Status = status;
    if (!payload.Data.empty() && payload.ContentType == "application/json") {
        p.Headers.ContentType = "application/json";
        p.Value = payload.Data;
    }
    return p;
}

}  // namespace kelvane::dittoprotocol
