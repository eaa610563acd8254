#include "dittoprotocol/dittoprotocol.h"

#include <gtest/gtest.h>

namespace kelvane::dittoprotocol {
namespace {

TEST(ParseTopic, Table) {
    struct Case {
        std::string token;
        std::optional<Topic> want;
    };
    const Case cases[] = {
        {R"("ns/gw:svc/things/twin/commands/merge")", Topic{"ns", "gw:svc", "twin", "commands", "merge"}},
        {R"("ns/t/things/twin/errors")", Topic{"ns", "t", "twin", "errors", ""}},
        {R"("ns/t/things/twin/errors/ignored/too")", Topic{"ns", "t", "twin", "errors", ""}},
        {R"("ns/t/things/live/messages/a/b")", Topic{"ns", "t", "live", "messages", "a/b"}},
        {R"("ns/t/things/any/thing/x")", Topic{"ns", "t", "any", "thing", "x"}},
        {R"("ns/t/things/twin/commands")", std::nullopt},
        {R"("ns/t/things/twin")", std::nullopt},
        {R"("ns/t/group/twin/commands/merge")", std::nullopt},
        {R"(ns/t/things/twin/commands/merge)", std::nullopt},
        {R"("ns/t/things/twin/commands/merge)", std::nullopt},
        {R"("")", std::nullopt},
        {R"(")", std::nullopt},
        {"", std::nullopt},
        // Escapes are not decoded: the action keeps the backslash.
        {R"("ns/t/things/twin/commands/a\/b")", Topic{"ns", "t", "twin", "commands", "a\\/b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseTopic(c.token), c.want) << c.token;
    }
}

TEST(DittoPayload, GoldenForms) {
    struct Case {
        std::string name;
        DittoPayload payload;
        std::string want;
    };
    DittoPayload full;
    full.Topic = Topic{"ns", "gw:svc", "twin", "events", "modified"};
    full.Headers.CorrelationId = "c-1";
    full.Headers.ResponseRequired = ConditionalBool::False;
    full.Headers.RequestedAcks = {"twin-persisted"};
    full.Headers.ETag = "\"rev:5\"";
    full.Headers.IfMatch = "*";
    full.Headers.IfNoneMatch = "x";
    full.Headers.ReplyTo = "r";
    full.Headers.ContentType = "application/json";
    full.Headers.IfEqual = "skip";
    full.Path = "/features/F/properties";
    full.Value = R"({"a": [1, "<b>"]})";
    full.Fields = "thingId";
    full.Status = 200;
    full.Revision = 4294967295u;
    full.Timestamp = "2024-01-01T00:00:00Z";
    const Case cases[] = {
        {"merge", MakeDittoMerge("ns", "gw:svc", "/features/F/properties", R"({"x":1})"),
         R"({"topic":"ns/gw:svc/things/twin/commands/merge","headers":{"content-type":"application/merge-patch+json"},)"
         R"("path":"/features/F/properties","value":{"x":1}})"},
        {"retrieve", MakeDittoRetrieve("ns", "gw", "/", "features"),
         R"({"topic":"ns/gw/things/twin/commands/retrieve","headers":{},"path":"/","fields":"features"})"},
        {"full", full,
         R"({"topic":"ns/gw:svc/things/twin/events/modified","headers":{"correlation-id":"c-1",)"
         R"("response-required":false,"requested-acks":["twin-persisted"],"etag":"\"rev:5\"","if-match":"*",)"
         R"("if-none-match":"x","reply-to":"r","content-type":"application/json","if-equal":"skip"},)"
         R"("path":"/features/F/properties","value":{"a":[1,"\u003cb\u003e"]},"fields":"thingId","status":200,)"
         R"("revision":4294967295,"timestamp":"2024-01-01T00:00:00Z"})"},
    };
    for (const auto& c : cases) {
        auto text = MarshalDittoPayload(c.payload);
        ASSERT_TRUE(text.ok()) << c.name << ": " << text.error().Text();
        EXPECT_EQ(*text, c.want) << c.name;
        auto back = ParseDittoPayload(*text);
        ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().Text();
        auto again = MarshalDittoPayload(*back);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(*again, c.want) << c.name;
    }
    EXPECT_EQ(full.String(), R"(Target: gw:svc//features/F/properties. Payload: {"a": [1, "<b>"]})");
}

TEST(DittoPayload, WritingFailsForInvalidValueOrTopic) {
    DittoPayload p = MakeDittoMerge("ns", "t", "/", "{not json");
    EXPECT_FALSE(MarshalDittoPayload(p).ok());
    p.Value = "1";
    p.Topic.Action = "a\"b";
    EXPECT_FALSE(MarshalDittoPayload(p).ok());
    p.Topic.Action = "a<b";
    EXPECT_EQ(
        *MarshalDittoPayload(p),
        R"({"topic":"ns/t/things/twin/commands/a\u003cb","headers":{"content-type":"application/merge-patch+json"},)"
        R"("path":"/","value":1})");
}

TEST(DittoPayload, Reading) {
    // The value is kept as its exact text; headers other than the known ones are ignored.
    auto p = ParseDittoPayload(R"({"topic":"ns/t/things/twin/events/modified","headers":{"x-other":1,)"
                               R"("Correlation-Id":"c","response-required":true},"path":"/a","value": { "k" : [ 1 ] },)"
                               R"("revision":7})");
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_EQ(p->Value, R"({ "k" : [ 1 ] })");
    EXPECT_EQ(p->Headers.CorrelationId, "c");
    EXPECT_EQ(p->Headers.ResponseRequired, ConditionalBool::True);
    EXPECT_EQ(p->Revision, 7u);

    struct RR {
        std::string json;
        ConditionalBool want;
    };
    const RR rrs[] = {
        {R"(true)", ConditionalBool::True}, {R"(false)", ConditionalBool::False}, {R"("TRUE")", ConditionalBool::Nil},
        {R"(1)", ConditionalBool::Nil},     {R"(null)", ConditionalBool::Nil},    {R"({})", ConditionalBool::Nil},
    };
    for (const auto& c : rrs) {
        auto got =
            ParseDittoPayload(R"({"topic":"ns/t/things/twin/errors","headers":{"response-required":)" + c.json + "}}");
        ASSERT_TRUE(got.ok()) << c.json;
        EXPECT_EQ(got->Headers.ResponseRequired, c.want) << c.json;
        EXPECT_EQ(MarshalDittoPayload(*got)->find("response-required") != std::string::npos,
                  c.want != ConditionalBool::Nil);
    }

    struct Bad {
        std::string json, want;
    };
    const Bad bads[] = {
        {R"({"topic":"ns/t/things/twin"})", "parse error"},
        {R"({"topic":5})", "parse error"},
        {R"({"topic":null})", "parse error"},
        {R"({"revision":-1})",
         "json: cannot unmarshal number -1 into Go struct field DittoPayload.revision of type uint32"},
        {R"({"status":"200"})", "json: cannot unmarshal string into Go struct field DittoPayload.status of type int"},
        {R"({"headers":{"requested-acks":"a"}})",
         "json: cannot unmarshal string into Go struct field DittoHeader.headers.requested-acks of type []string"},
        {R"("x")", "json: cannot unmarshal string into Go value of type protocol.DittoPayload"},
        {"{", "json: unexpected end of JSON input"},
    };
    for (const auto& c : bads) {
        auto got = ParseDittoPayload(c.json);
        ASSERT_FALSE(got.ok()) << c.json;
        EXPECT_EQ(got.error().Text(), c.want) << c.json;
    }
}

TEST(ParseMessage, Table) {
    const std::string payload = R"({"topic":"ns/gw:svc/things/twin/events/modified","headers":{},"path":"/"})";
    struct Case {
        std::string topic;
        std::string payload;
        std::string wantRequestID, wantAction, wantError;
    };
    const Case cases[] = {
        {"command//gw:svc/req/r1/modified", payload, "r1", "modified", ""},
        {"command//gw:svc/req/r1", payload, "r1", "", ""},
        {"command//gw:svc/req/r1/retrieve-response/extra", payload, "r1", "retrieve-response", ""},
        {"command//gw/req//", payload, "", "", ""},
        {"command//gw:svc/res/r1/modified", payload, "", "", "expected 'req' token, but got: res"},
        {"command//gw:svc/req", payload, "", "", "expected command token of len 5, but got: [command  gw:svc req]"},
        {"event//gw:svc/req/r1", payload, "", "", "expected command prefix, but got: event//gw:svc/req/r1"},
        {"command/gw/req/r1/x", payload, "", "", "expected command prefix, but got: command/gw/req/r1/x"},
        {"command//gw/req/r1/modified", "{\"topic\":1}", "", "",
         "failed to parse payload as ditto payload: parse error"},
        {"command//gw/req/r1/modified", "", "", "",
         "failed to parse payload as ditto payload: json: unexpected end of "
         "JSON input"},
    };
    for (const auto& c : cases) {
        auto m = ParseMessage(c.topic, c.payload);
        if (!c.wantError.empty()) {
            ASSERT_FALSE(m.ok()) << c.topic;
            EXPECT_EQ(m.error().Text(), c.wantError);
            continue;
        }
        ASSERT_TRUE(m.ok()) << c.topic << ": " << m.error().Text();
        EXPECT_EQ(m->RequestID, c.wantRequestID) << c.topic;
        EXPECT_EQ(m->Action, c.wantAction) << c.topic;
        EXPECT_EQ(m->Payload.Topic.Action, "modified");
    }
}

TEST(MakeDittoResponse, ValueOnlyForJsonData) {
    struct Case {
        ResponsePayload body;
        bool wantValue;
    };
    const Case cases[] = {
        {{"application/json", R"({"ok":true})"}, true},
        {{"application/json", ""}, false},
        {{"text/plain", "hello"}, false},
        {{"application/json; charset=utf-8", "{}"}, false},
    };
    for (const auto& c : cases) {
        DittoPayload p = MakeDittoResponse("gw:svc", "/features/F", "do/it", "corr", 202, c.body);
        EXPECT_EQ(p.Topic, (Topic{"", "gw:svc", "live", "messages", "do/it"}));
        EXPECT_EQ(p.Path, "/features/F/outbox/messages/do/it");
        EXPECT_EQ(p.Headers.CorrelationId, "corr");
        EXPECT_EQ(p.Status, 202);
        EXPECT_EQ(!p.Value.empty(), c.wantValue) << c.body.ContentType;
        EXPECT_EQ(p.Headers.ContentType, c.wantValue ? "application/json" : "") << c.body.ContentType;
    }
    DittoPayload p = MakeDittoResponse("gw:svc", "/features/F", "s", "corr", 200, {"application/json", "[1]"});
    p.Topic.Namespace = "ns";
    EXPECT_EQ(*MarshalDittoPayload(p), R"({"topic":"ns/gw:svc/things/live/messages/s","headers":{"correlation-id":)"
                                       R"("corr","content-type":"application/json"},"path":"/features/F/outbox/)"
                                       R"(messages/s","value":[1],"status":200})");
}

}  // namespace
}  // namespace kelvane::dittoprotocol
