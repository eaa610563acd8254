#include "tools/testedge/test_edge.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "base/sprintf.h"
#include "base/uuid.h"
#include "internal/dittohelper/dittohelper.h"
#include "net/conn.h"

namespace kelvane::testedge {

namespace {

using base::json::Node;
using base::json::Value;
using dittoprotocol::DittoPayload;

constexpr std::size_t kMaxLine = 16u << 20;

// Pops the next blank-separated word off rest.
std::string word(std::string& rest) {
    auto start = rest.find_first_not_of(' ');
    if (start == std::string::npos) {
        rest.clear();
        return {};
    }
    auto end = rest.find(' ', start);
    std::string w = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
    return w;
}

std::string trimmed(const std::string& s) {
    auto a = s.find_first_not_of(' ');
    if (a == std::string::npos) {
        return {};
    }
    auto b = s.find_last_not_of(' ');
    return s.substr(a, b - a + 1);
}

std::optional<long long> number(const std::string& s) {
    if (s.empty() || s.size() > 18) {
        return std::nullopt;
    }
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (*end != '\0') {
        return std::nullopt;
    }
    return v;
}

// v as true for yes and false for no; none for anything else.
std::optional<bool> oneOf(const std::string& v, const char* yes, const char* no) {
    if (v == yes) {
        return true;
    }
    if (v == no) {
        return false;
    }
    return std::nullopt;
}

// The one-time reply queued first, else the default.
Reply takeReply(std::deque<Reply>& next, const Reply& def) {
    if (next.empty()) {
        return def;
    }
    Reply r = next.front();
    next.pop_front();
    return r;
}

// RFC 7386 merge patch of patch onto target.
Value mergePatch(const std::optional<Node>& target, const Node& patch) {
    if (!patch.IsObject()) {
        return patch.Copy();
    }
    Value out = target && target->IsObject() ? target->Copy() : Value::Object();
    for (const auto& [key, v] : patch.Members()) {
        if (v.IsNull()) {
            out.Delete(key);
            continue;
        }
        Value current = out;  // the member's view must come from a value that stays unchanged meanwhile
        out.SetMember(key, mergePatch(current.Root().Find(key), v));
    }
    return out;
}

bool isLoopback(const std::string& address) {
    return address.rfind("127.0.0.1:", 0) == 0 || address.rfind("localhost:", 0) == 0 ||
           address.rfind("[::1]:", 0) == 0;
}

std::string errorCode(int status) {
    switch (status) {
        case 404:
            return "things:thing.notfound";
        case 412:
            return "things:precondition.failed";
        default:
            return "things:error";
    }
}

}  // namespace

std::optional<Reply> Reply::Parse(const std::string& text) {
    if (text == "ok") {
        return Reply{Normal, 0};
    }
    if (text == "silent") {
        return Reply{Silent, 0};
    }
    auto n = number(text);
    if (!n || *n < 100 || *n > 599) {
        return std::nullopt;
    }
    return Reply{Status, static_cast<int>(*n)};
}

TestEdge::TestEdge(Config cfg) : cfg_(std::move(cfg)) {
    serviceThing_ = Value::Object();
    gatewayThing_ = Value::Object();
    serviceThing_.SetMember("thingId", Value::String(cfg_.deviceID + ":" + cfg_.thingName));
    serviceThing_.SetMember("policyId", Value::String(cfg_.policyID));
    serviceThing_.SetMember("features", Value::Object());
    gatewayThing_.SetMember("thingId", Value::String(cfg_.deviceID));
    gatewayThing_.SetMember("policyId", Value::String(cfg_.policyID));
    gatewayThing_.SetMember("features", Value::Object());
}

base::Result<std::unique_ptr<TestEdge>> TestEdge::Start(Config cfg) {
    if (cfg.deviceID.find(':') == std::string::npos) {
        return base::Error::New("device id must be namespace:gateway");
    }
    std::unique_ptr<TestEdge> e(new TestEdge(std::move(cfg)));
    e->client_ = mqttclient::NewMqttClientWrapper(e->cfg_.brokerURL, "testedge-" + base::NewUUID());
    TestEdge* self = e.get();
    e->client_->SetCallbackHandler([self](const std::string& t, const std::string& p) { self->onMessage(t, p); });
    e->client_->SetConnectedHandler([self](bool connected) {
        // Clean session: subscribe again after every reconnect; the first connection subscribes in Start, before
        // Start returns.
        if (connected && self->connects_++ > 0) {
            for (const char* f : {"edge/thing/request", "event/#", "command//+/res/#"}) {
                self->client_->Subscribe(f, 1);
            }
        }
    });
    if (auto err = e->client_->Connect()) {
        return base::Wrap("testedge: connect: %w", err);
    }
    for (const char* f : {"edge/thing/request", "event/#", "command//+/res/#"}) {
        if (auto err = e->client_->Subscribe(f, 1)) {
            return base::Wrap("testedge: subscribe: %w", err);
        }
    }
    return e;
}

TestEdge::~TestEdge() {
    Close();
    // Waits for a delivery in progress, which uses the members below.
    client_.reset();
}

void TestEdge::Close() {
    std::vector<net::ConnPtr> conns;
    net::TcpListenerPtr listener;
    {
        std::lock_guard lock(controlMu_);
        if (closed_) {
            return;
        }
        closed_ = true;
        conns.swap(conns_);
        listener = listener_;
    }
    if (listener) {
        listener->Close();
    }
    for (auto& c : conns) {
        c->Close();
    }
    wg_.Wait();
    if (client_) {
        client_->Disconnect(0);
    }
}

std::string TestEdge::namespaceLocked() const { return cfg_.deviceID.substr(0, cfg_.deviceID.find(':')); }
std::string TestEdge::gatewayLocked() const {
    std::string rest = cfg_.deviceID.substr(cfg_.deviceID.find(':') + 1);
    return rest.substr(0, rest.find(':'));
}
std::string TestEdge::serviceThingNameLocked() const { return gatewayLocked() + ":" + cfg_.thingName; }

Value* TestEdge::docLocked(const std::string& thingName) {
    if (thingName == serviceThingNameLocked()) {
        return serviceThingPresent_ ? &serviceThing_ : nullptr;
    }
    if (thingName == gatewayLocked()) {
        return &gatewayThing_;
    }
    return nullptr;
}

void TestEdge::onMessage(const std::string& topic, const std::string& payload) {
    handle(topic, payload);
    // Recorded after it was handled: a test that waits for a message also waits for its answer to be sent.
    {
        std::lock_guard lock(mu_);
        received_.push_back({topic, payload});
        while (received_.size() > cfg_.keepReceived) {
            received_.pop_front();
        }
    }
    receivedSignal_.TrySend(base::Unit{});
}

void TestEdge::handle(const std::string& topic, const std::string& payload) {
    if (topic == "edge/thing/request") {
        bool answer = false;
        {
            std::lock_guard lock(mu_);
            answer = answerThingRequest_;
        }
        if (answer) {
            publishThingResponse();
        }
        return;
    }
    if (topic.rfind("event/", 0) == 0) {
        auto env = dittoprotocol::ParseDittoPayload(payload);
        if (env.ok()) {
            onTwinCommand(topic, *env);
        }
    }
}

void TestEdge::onTwinCommand(const std::string&, const DittoPayload& env) {
    if (env.Topic.Channel != "twin" || env.Topic.Criterion != "commands") {
        return;
    }
    if (env.Topic.Action == "merge") {
        answerMerge(env);
    } else if (env.Topic.Action == "retrieve") {
        answerRetrieve(env);
    }
}

void TestEdge::answerMerge(const DittoPayload& env) {
    Reply reply;
    bool known = false;
    {
        std::lock_guard lock(mu_);
        reply = takeReply(mergeNext_, mergeDefault_);
        Value* doc = env.Topic.Namespace == namespaceLocked() ? docLocked(env.Topic.ThingID) : nullptr;
        known = doc != nullptr;
        bool refused = reply.kind == Reply::Status && (reply.status < 200 || reply.status > 299);
        if (doc != nullptr && !refused) {
            auto patch = Value::Parse(env.Value.empty() ? "null" : env.Value);
            if (patch.ok()) {
                std::string path = dittohelper::DittoToJsonPath(env.Path);
                Value patched = mergePatch(doc->Get(path), patch->Root());
                doc->Set(path, patched);
                if (doc == &serviceThing_) {
                    ++revision_;
                }
            }
        }
    }
    if (env.Headers.ResponseRequired != dittoprotocol::ConditionalBool::True || reply.kind == Reply::Silent) {
        return;
    }
    if (!known) {
        sendErrors(
            env, 404, "things:thing.notfound",
            base::Sprintf("The Thing with ID '%s:%s' could not be found.", env.Topic.Namespace, env.Topic.ThingID));
        return;
    }
    if (reply.kind == Reply::Status && (reply.status < 200 || reply.status > 299)) {
        sendErrors(env, reply.status, errorCode(reply.status), "refused by the test edge");
        return;
    }
    DittoPayload resp;
    resp.Topic = env.Topic;
    resp.Headers.CorrelationId = env.Headers.CorrelationId;
    resp.Path = env.Path;
    resp.Status = reply.kind == Reply::Status ? reply.status : 204;
    publishEnvelope(env.Topic.ThingID, "merge-response", resp);
}

void TestEdge::answerRetrieve(const DittoPayload& env) {
    Reply reply;
    DittoPayload resp;
    int errStatus = 0;
    std::string errCode, errMessage;
    {
        std::lock_guard lock(mu_);
        reply = takeReply(retrieveNext_, retrieveDefault_);
        if (reply.kind == Reply::Silent) {
            return;
        }
        const std::string fullID = env.Topic.Namespace + ":" + env.Topic.ThingID;
        Value* doc = env.Topic.Namespace == namespaceLocked() ? docLocked(env.Topic.ThingID) : nullptr;
        std::string path = dittohelper::DittoToJsonPath(env.Path);
        if (reply.kind == Reply::Status) {
            errStatus = reply.status;
            errCode = errorCode(reply.status);
            errMessage = "refused by the test edge";
        } else if (doc == nullptr) {
            errStatus = 404;
            errCode = "things:thing.notfound";
            errMessage = base::Sprintf("The Thing with ID '%s' could not be found.", fullID);
        } else if (path.rfind("features.", 0) == 0 && !doc->Get(path.substr(0, path.find('.', 9)))) {
            std::string feature =
                path.substr(9, path.find('.', 9) == std::string::npos ? std::string::npos : path.find('.', 9) - 9);
            errStatus = 404;
            errCode = "things:feature.notfound";
            errMessage = base::Sprintf("The Feature with ID '%s' on the Thing with ID '%s' could not be found.",
                                       feature, fullID);
        } else if (auto node = doc->Get(path); !node) {
            errStatus = 404;
            errCode = "things:property.notfound";
            errMessage = base::Sprintf("The path '%s' on the Thing with ID '%s' could not be found.", env.Path, fullID);
        } else {
            resp.Topic = env.Topic;
            resp.Headers.CorrelationId = env.Headers.CorrelationId;
            resp.Headers.ETag = base::Sprintf("\"rev:%d\"", revision_);
            resp.Path = env.Path;
            resp.Value = node->Dump();
            resp.Status = 200;
        }
    }
    if (errStatus != 0) {
        sendErrors(env, errStatus, errCode, errMessage);
        return;
    }
    publishEnvelope(env.Topic.ThingID, "retrieve-response", resp);
}

base::Error TestEdge::sendErrors(const DittoPayload& req, int status, const std::string& code,
                                 const std::string& message) {
    DittoPayload resp;
    resp.Topic = {req.Topic.Namespace, req.Topic.ThingID, req.Topic.Channel, "errors", ""};
    resp.Headers.CorrelationId = req.Headers.CorrelationId;
    resp.Path = req.Path;
    resp.Status = status;
    base::json::Writer w;
    w.BeginObject();
    w.Key("status");
    w.Int(status);
    w.Key("error");
    w.String(code);
    w.Key("message");
    w.String(message);
    w.EndObject();
    resp.Value = w.Take();
    return publishEnvelope(req.Topic.ThingID, "errors-response", resp);
}

base::Error TestEdge::publishEnvelope(const std::string& thing, const std::string& subject, const DittoPayload& env,
                                      const std::string& requestID) {
    auto payload = dittoprotocol::MarshalDittoPayload(env);
    if (!payload.ok()) {
        return payload.error();
    }
    std::string ns;
    {
        std::lock_guard lock(mu_);
        ns = namespaceLocked();
    }
    std::string topic =
        "command//" + ns + ":" + thing + "/req/" + (requestID.empty() ? base::NewUUID() : requestID) + "/" + subject;
    return client_->Publish(topic, 1, false, *payload);
}

base::Error TestEdge::publishStatus(bool connected, const std::string& cause) {
    auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    base::json::Writer w;
    w.BeginObject();
    w.Key("connected");
    w.Bool(connected);
    w.Key("timestamp");
    w.Int(now.count());
    w.Key("cause");
    w.String(cause);
    w.EndObject();
    return client_->Publish("edge/connection/remote/status", 1, cfg_.retainStatus, w.Take());
}

base::Error TestEdge::publishThingResponse() {
    base::json::Writer w;
    {
        std::lock_guard lock(mu_);
        w.BeginObject();
        w.Key("deviceId");
        w.String(cfg_.deviceID);
        w.Key("tenantId");
        w.String(cfg_.tenantID);
        w.Key("policyId");
        w.String(cfg_.policyID);
        w.EndObject();
    }
    return client_->Publish("edge/thing/response", 1, false, w.Take());
}

base::Result<std::string> TestEdge::sendChange(const std::string& feature, const std::string& subPath,
                                               const std::string& json, std::optional<std::uint32_t> revision) {
    auto value = base::json::CompactRaw(json);
    if (!value.ok()) {
        return base::Wrap("value: %w", value.error());
    }
    DittoPayload env;
    std::string thing;
    {
        std::lock_guard lock(mu_);
        thing = serviceThingNameLocked();
        env.Topic = {namespaceLocked(), thing, "twin", "events", "modified"};
        env.Path = "/features/" + feature + subPath;
        env.Value = *value;
        env.Headers.CorrelationId = base::NewUUID();
        std::uint32_t rev = revision ? *revision : revision_ + 1;
        revision_ = std::max(revision_, rev);
        env.Revision = rev;
        serviceThing_.SetRaw(dittohelper::DittoToJsonPath(env.Path), *value);
    }
    if (auto err = publishEnvelope(thing, "modified", env)) {
        return err;
    }
    return std::to_string(env.Revision);
}

std::string TestEdge::receivedJson(const std::string& part, std::size_t* count) {
    base::json::Writer w;
    std::size_t n = 0;
    w.BeginArray();
    {
        std::lock_guard lock(mu_);
        for (const auto& r : received_) {
            if (r.topic.find(part) == std::string::npos) {
                continue;
            }
            ++n;
            w.BeginObject();
            w.Key("topic");
            w.String(r.topic);
            w.Key("payload");
            w.String(r.payload);
            w.EndObject();
        }
    }
    w.EndArray();
    if (count != nullptr) {
        *count = n;
    }
    return w.Take();
}

base::Result<std::string> TestEdge::Execute(const std::string& line) {
    std::string rest = line;
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) {
        rest.pop_back();
    }
    const std::string cmd = word(rest);
    auto bad = [&](const std::string& why) { return base::Error::New(cmd + ": " + why); };

    if (cmd == "status") {
        auto v = oneOf(word(rest), "true", "false");
        if (!v) {
            return bad("want true or false");
        }
        if (auto err = publishStatus(*v, trimmed(rest))) {
            return err;
        }
        return std::string();
    }
    if (cmd == "thing-response") {
        if (auto err = publishThingResponse()) {
            return err;
        }
        return std::string();
    }
    if (cmd == "answer-thing-request") {
        auto v = oneOf(word(rest), "on", "off");
        if (!v) {
            return bad("want on or off");
        }
        std::lock_guard lock(mu_);
        answerThingRequest_ = *v;
        return std::string();
    }
    if (cmd == "device") {
        std::string id = word(rest);
        if (id.find(':') == std::string::npos) {
            return bad("want namespace:gateway");
        }
        std::lock_guard lock(mu_);
        cfg_.deviceID = id;
        serviceThing_.SetMember("thingId", Value::String(id + ":" + cfg_.thingName));
        gatewayThing_.SetMember("thingId", Value::String(id));
        return std::string();
    }
    if (cmd == "tenant") {
        std::lock_guard lock(mu_);
        cfg_.tenantID = word(rest);
        return std::string();
    }
    if (cmd == "merge-reply" || cmd == "retrieve-reply") {
        std::string which = word(rest);
        auto reply = Reply::Parse(word(rest));
        if ((which != "default" && which != "next") || !reply) {
            return bad("want default|next ok|silent|STATUS");
        }
        std::lock_guard lock(mu_);
        auto& def = cmd == "merge-reply" ? mergeDefault_ : retrieveDefault_;
        auto& next = cmd == "merge-reply" ? mergeNext_ : retrieveNext_;
        if (which == "default") {
            def = *reply;
        } else {
            next.push_back(*reply);
        }
        return std::string();
    }
    if (cmd == "thing") {
        auto v = oneOf(word(rest), "present", "absent");
        if (!v) {
            return bad("want present or absent");
        }
        std::lock_guard lock(mu_);
        serviceThingPresent_ = *v;
        return std::string();
    }
    if (cmd == "feature") {
        std::string feature = word(rest);
        auto value = Value::Parse(trimmed(rest));
        if (feature.empty() || !value.ok()) {
            return bad("want FEATURE JSON");
        }
        std::lock_guard lock(mu_);
        serviceThing_.Set("features." + feature, *value);
        return std::string();
    }
    if (cmd == "desired" || cmd == "desired-rev") {
        std::optional<std::uint32_t> rev;
        if (cmd == "desired-rev") {
            auto n = number(word(rest));
            if (!n || *n < 0 || *n > 0xffffffffLL) {
                return bad("want REVISION FEATURE PATH JSON");
            }
            rev = static_cast<std::uint32_t>(*n);
        }
        std::string feature = word(rest);
        std::string path = word(rest);
        if (feature.empty() || path.empty()) {
            return bad("want FEATURE PATH JSON (PATH / for the whole desired properties)");
        }
        std::string sub = "/desiredProperties" + (path == "/" ? std::string() : "/" + path);
        return sendChange(feature, sub, trimmed(rest), rev);
    }
    if (cmd == "definition") {
        std::string feature = word(rest);
        if (feature.empty()) {
            return bad("want FEATURE JSON");
        }
        return sendChange(feature, "/definition", trimmed(rest), std::nullopt);
    }
    if (cmd == "live") {
        std::string feature = word(rest);
        std::string subject = word(rest);
        auto value = base::json::CompactRaw(trimmed(rest));
        if (feature.empty() || subject.empty() || !value.ok()) {
            return bad("want FEATURE SUBJECT JSON");
        }
        DittoPayload env;
        std::string thing;
        {
            std::lock_guard lock(mu_);
            thing = serviceThingNameLocked();
            env.Topic = {namespaceLocked(), thing, "live", "messages", subject};
        }
        env.Path = "/features/" + feature + "/inbox/messages/" + subject;
        env.Value = *value;
        env.Headers.CorrelationId = base::NewUUID();
        env.Headers.ContentType = "application/json";
        if (auto err = publishEnvelope(thing, subject, env, env.Headers.CorrelationId)) {
            return err;
        }
        return env.Headers.CorrelationId;
    }
    if (cmd == "publish" || cmd == "flood" || cmd == "big") {
        long long count = 1;
        if (cmd == "flood") {
            auto n = number(word(rest));
            if (!n || *n < 1 || *n > 1000000) {
                return bad("want COUNT TOPIC PAYLOAD");
            }
            count = *n;
        }
        std::string payload;
        std::string topic;
        if (cmd == "big") {
            auto n = number(word(rest));
            topic = word(rest);
            if (!n || *n < 0 || *n > (256LL << 20) || topic.empty()) {
                return bad("want BYTES TOPIC");
            }
            payload.assign(static_cast<std::size_t>(*n), 'x');
        } else {
            topic = word(rest);
            payload = rest;
            if (topic.empty()) {
                return bad("want TOPIC PAYLOAD");
            }
        }
        for (long long i = 0; i < count; ++i) {
            if (auto err = client_->Publish(topic, 1, false, payload)) {
                return base::Wrap(base::Sprintf("message %d: %%w", i + 1), err);
            }
        }
        return std::string();
    }
    if (cmd == "received") {
        return receivedJson(trimmed(rest), nullptr);
    }
    if (cmd == "wait") {
        auto n = number(word(rest));
        auto ms = number(word(rest));
        if (!n || !ms || *n < 0 || *ms < 0) {
            return bad("want COUNT TIMEOUT_MS [TOPIC-PART]");
        }
        const std::string part = trimmed(rest);
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(*ms);
        for (;;) {
            std::size_t have = 0;
            std::string list = receivedJson(part, &have);
            if (have >= static_cast<std::size_t>(*n)) {
                return list;
            }
            auto now = std::chrono::steady_clock::now();
            if (now >= end) {
                return bad(base::Sprintf("timeout (%d of %d)", have, *n));
            }
            receivedSignal_.RecvFor(std::min<std::chrono::nanoseconds>(end - now, std::chrono::milliseconds(50)));
        }
    }
    if (cmd == "clear") {
        std::lock_guard lock(mu_);
        received_.clear();
        return std::string();
    }
    if (cmd == "twin" || cmd == "gateway") {
        std::lock_guard lock(mu_);
        return (cmd == "twin" ? serviceThing_ : gatewayThing_).Dump();
    }
    if (cmd == "revision") {
        std::lock_guard lock(mu_);
        return std::to_string(revision_);
    }
    return base::Error::New("unknown command " + base::json::Quote(cmd));
}

base::Error TestEdge::ServeControl(const std::string& address) {
    if (!isLoopback(address)) {
        return base::Error::New("the control port listens on loopback only");
    }
    auto l = net::ListenTCP(address);
    if (!l.ok()) {
        return l.error();
    }
    {
        std::lock_guard lock(controlMu_);
        if (closed_) {
            (*l)->Close();
            return base::Error::New("closed");
        }
        listener_ = *l;
    }
    base::Go(wg_, [this, listener = *l] {
        for (;;) {
            auto c = listener->Accept();
            if (!c.ok()) {
                return;
            }
            {
                std::lock_guard lock(controlMu_);
                if (closed_) {
                    (*c)->Close();
                    return;
                }
                conns_.push_back(*c);
            }
            net::ConnPtr conn = *c;
            base::Go(wg_, [this, conn] { serveConn(conn); });
        }
    });
    return {};
}

std::string TestEdge::ControlAddress() const {
    std::lock_guard lock(controlMu_);
    return listener_ ? listener_->Address().address : std::string();
}

void TestEdge::serveConn(const net::ConnPtr& c) {
    std::string buf;
    char chunk[16384];
    for (;;) {
        auto nl = buf.find('\n');
        if (nl == std::string::npos) {
            if (buf.size() > kMaxLine) {
                net::WriteAll(*c, std::string("error line too long\n"));
                break;
            }
            auto r = c->Read(chunk, sizeof chunk);
            if (r.n == 0 || r.err) {
                break;
            }
            buf.append(chunk, r.n);
            continue;
        }
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        auto res = Execute(line);
        std::string answer;
        if (res.ok()) {
            answer = res->empty() ? "ok\n" : "ok " + *res + "\n";
        } else {
            std::string text = res.error().Text();
            std::replace(text.begin(), text.end(), '\n', ' ');
            answer = "error " + text + "\n";
        }
        if (net::WriteAll(*c, answer).err) {
            break;
        }
    }
    c->Close();
}

}  // namespace kelvane::testedge
