// The forwarding handler's own rules, against a recording writer and a scripted target client; the pooled
// client against real targets is covered by the integration tests.
#include "internal/transport/router/handler/default_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "internal/transport/router/handler/testing/log_capture.h"
#include "internal/transport/router/handler/testing/recording_writer.h"
#include "net/errors.h"

namespace kelvane::handler {
namespace {

using ::testing::HasSubstr;

class stringBody : public http::Body {
  public:
    explicit stringBody(std::string s, base::Error failAtEnd = {}) : s_(std::move(s)), fail_(std::move(failAtEnd)) {}
    net::IoResult Read(char* buf, std::size_t len) override {
        if (pos_ >= s_.size()) {
            return {0, fail_ ? fail_ : net::ErrEOF};
        }
        std::size_t n = std::min(len, s_.size() - pos_);
        std::copy_n(s_.data() + pos_, n, buf);
        pos_ += n;
        return {n, {}};
    }
    void Close() override { closed = true; }
    [[nodiscard]] std::size_t Taken() const { return pos_; }
    bool closed = false;

  private:
    std::string s_;
    std::size_t pos_ = 0;
    base::Error fail_;
};

// Answers from a script and records what it was asked, with each body read whole.
class scriptedClient : public TargetClient {
  public:
    std::deque<base::Result<TargetResponse>> answers;
    struct Sent {
        TargetRequest req;
        std::string body;
    };
    std::vector<Sent> sent;
    base::Result<TargetResponse> Do(const TargetRequest& req, std::chrono::nanoseconds) override {
        Sent s{req, ""};
        if (req.body) {
            char buf[4096];
            while (true) {
                auto r = req.body->Read(buf, sizeof buf);
                s.body.append(buf, r.n);
                if (r.err) {
                    break;
                }
            }
        }
        sent.push_back(s);
        auto a = answers.front();
        answers.pop_front();
        return a;
    }
    [[nodiscard]] std::string Scheme() const override { return "http"; }
    [[nodiscard]] std::string Address() const override { return "h:8080"; }
    [[nodiscard]] std::string UserAgent() const override { return "Ours/1"; }
};

TargetResponse answer(int status, http::Header h, const std::string& body) {
    TargetResponse r;
    r.status = status;
    r.header = std::move(h);
    r.contentLength = static_cast<std::int64_t>(body.size());
    r.body = std::make_shared<stringBody>(body);
    return r;
}

http::Request request(const std::string& method, const std::string& uri) {
    http::Request r;
    r.method = method;
    r.requestURI = uri;
    r.url = *base::Url::ParseRequestURI(uri);
    r.host = "h:8080";
    r.body = std::make_shared<stringBody>("");
    r.noBody = true;
    return r;
}

TEST(DefaultHandler, CopiesTheAnswerHeadByItsRules) {
    auto client = std::make_shared<scriptedClient>();
    http::Header h;
    h.Add("Connection", "Close");
    h.Add("Set-Cookie", "a=1");
    h.Add("Set-Cookie", "b=2");
    client->answers.push_back(answer(0, h, "body"));
    http::Header keep;
    keep.Add("Connection", "keep-alive");
    client->answers.push_back(answer(201, keep, ""));

    testing::RecordingWriter w;
    auto req = request("GET", "/a?b=1");
    req.header.Add("User-Agent", "browser");
    NewDefaultHandler(client)->ServeHTTP(w, req);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), "body");
    EXPECT_FALSE(w.WrittenHeader().Has("Connection"));
    EXPECT_EQ(w.WrittenHeader().Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    ASSERT_EQ(client->sent.size(), 1U);
    EXPECT_EQ(client->sent[0].req.target, "/a?b=1");
    EXPECT_EQ(client->sent[0].req.header.Get("User-Agent"), "Ours/1");
    EXPECT_EQ(client->sent[0].req.header.Get("Connection"), "keep-alive");
    EXPECT_EQ(client->sent[0].req.body, nullptr);

    testing::RecordingWriter w2;
    auto req2 = request("GET", "/");
    req2.header.Add("Connection", "Upgrade");
    NewDefaultHandler(client)->ServeHTTP(w2, req2);
    EXPECT_EQ(w2.Status(), 201);
    EXPECT_EQ(w2.WrittenHeader().Get("Connection"), "keep-alive");
    EXPECT_EQ(client->sent[1].req.header.Values("Connection"), std::vector<std::string>{"Upgrade"});
}

// The answer body reaches the client whole whatever its declared length says about it: the copy steps are
// sized from that length and grow while the body goes on.
TEST(DefaultHandler, CopiesAnswerBodiesWhole) {
    struct Case {
        const char* name;
        std::size_t size;
        std::int64_t declared;
    };
    const Case cases[] = {
        {"empty, declared", 0, 0},
        {"one byte, declared", 1, 1},
        {"unknown length, many growing steps", 700 * 1024 + 3, -1},
        {"declared, larger than one step", 600 * 1024 + 7, 600 * 1024 + 7},
        {"declared shorter than the body", 100000, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body(c.size, '\0');
        for (std::size_t i = 0; i < body.size(); ++i) {
            body[i] = static_cast<char>('a' + i % 23);
        }
        auto client = std::make_shared<scriptedClient>();
        TargetResponse a = answer(200, {}, body);
        a.contentLength = c.declared;
        client->answers.push_back(a);
        testing::RecordingWriter w;
        auto req = request("GET", "/");
        NewDefaultHandler(client)->ServeHTTP(w, req);
        EXPECT_EQ(w.Status(), 200);
        EXPECT_EQ(w.Aborts(), 0);
        EXPECT_TRUE(w.Body() == body) << "got " << w.Body().size() << " of " << body.size() << " bytes";
    }
}

TEST(DefaultHandler, RequestBodies) {
    {
        // Unreadable body: 400 before any attempt.
        testing::LogCapture logs;
        auto client = std::make_shared<scriptedClient>();
        auto req = request("POST", "/up");
        req.noBody = false;
        req.contentLength = -1;
        req.body = std::make_shared<stringBody>("part", base::Error::New("stream reset"));
        testing::RecordingWriter w;
        NewDefaultHandler(client)->ServeHTTP(w, req);
        EXPECT_EQ(w.Status(), 400);
        EXPECT_THAT(w.Body(), HasSubstr("\"detail\":\"Failed to read the request body\""));
        EXPECT_TRUE(logs.Has("Failed to read the request body: stream reset"));
        EXPECT_TRUE(client->sent.empty());
    }
    {
        // Declared length 0 without the empty-body marker: nothing is sent.
        auto client = std::make_shared<scriptedClient>();
        client->answers.push_back(answer(200, {}, ""));
        auto req = request("POST", "/up");
        req.noBody = false;
        req.contentLength = 0;
        testing::RecordingWriter w;
        NewDefaultHandler(client)->ServeHTTP(w, req);
        EXPECT_EQ(client->sent[0].req.body, nullptr);
    }
    {
        // Undeclared length below the limit is held and sent again after a dead connection.
        auto client = std::make_shared<scriptedClient>();
        client->answers.push_back(base::Error::Make<net::OpError>("read", "tcp", "a", "b", net::ErrEOF));
        client->answers.push_back(answer(200, {}, "ok"));
        auto req = request("POST", "/up");
        req.noBody = false;
        req.contentLength = -1;
        auto body = std::make_shared<stringBody>(std::string(3000, 'u'));
        req.body = body;
        testing::RecordingWriter w;
        NewDefaultHandler(client)->ServeHTTP(w, req);
        EXPECT_EQ(w.Status(), 200);
        ASSERT_EQ(client->sent.size(), 2U);
        EXPECT_EQ(client->sent[1].body, std::string(3000, 'u'));
        EXPECT_EQ(client->sent[1].req.contentLength, 3000);
        EXPECT_TRUE(body->closed);
    }
    {
        // Undeclared length past the limit: held up to it, then streamed once with nothing lost.
        auto client = std::make_shared<scriptedClient>();
        client->answers.push_back(base::Error::Make<net::OpError>("read", "tcp", "a", "b", net::ErrEOF));
        std::string big(kMaxBufferedBody + 5000, 'x');
        big[kMaxBufferedBody + 1] = 'y';
        auto req = request("POST", "/up");
        req.noBody = false;
        req.contentLength = -1;
        req.body = std::make_shared<stringBody>(big);
        testing::RecordingWriter w;
        NewDefaultHandler(client)->ServeHTTP(w, req);
        ASSERT_EQ(client->sent.size(), 1U);
        EXPECT_EQ(client->sent[0].body, big);
        EXPECT_EQ(w.Status(), 502);
    }
}

TEST(DefaultHandler, GoneStreamsAndBrokenAnswerBodies) {
    {
        // The stream is gone before the handler runs: nothing is sent and nothing is answered.
        auto client = std::make_shared<scriptedClient>();
        client->answers.push_back(answer(200, {}, "never"));
        auto [ctx, cancel] = base::WithCancel(base::Context::Background());
        cancel();
        auto req = request("GET", "/");
        req.ctx = ctx;
        testing::RecordingWriter w;
        NewDefaultHandler(client)->ServeHTTP(w, req);
        EXPECT_TRUE(client->sent.empty());
        EXPECT_EQ(w.Status(), 0);
    }
    // The answer body breaks off (a read error of the target) or the client takes it no more: the target
    // connection is not reused and the answer is ended as broken, not as complete.
    struct Case {
        const char* name;
        base::Error readErr, writeErr;
    };
    const Case cases[] = {
        {"target body cut", net::ErrUnexpectedEOF, {}},
        {"client write fails", {}, base::Error::Make<net::TimeoutError>()},
        {"whole body", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = std::make_shared<scriptedClient>();
        TargetResponse a = answer(200, {}, "partial");
        a.body = std::make_shared<stringBody>("partial", c.readErr);
        bool markedForClose = false;
        a.markForClose = [&] { markedForClose = true; };
        client->answers.push_back(a);
        auto req = request("GET", "/");
        testing::RecordingWriter w;
        if (c.writeErr) {
            w.SetWriteError(c.writeErr);
        }
        NewDefaultHandler(client)->ServeHTTP(w, req);
        const bool broken = c.readErr || c.writeErr;
        EXPECT_EQ(markedForClose, broken);
        EXPECT_EQ(w.Aborts(), broken ? 1 : 0);
    }
}

// A client that stops taking the answer: the copy reads from the target no more than the stream takes (the rest
// stays with the target), and once the wait for room times out the answer ends as broken and the target
// connection is not reused.
TEST(DefaultHandler, ReadsNoMoreThanAStalledClientTakes) {
    struct Case {
        const char* name;
        std::int64_t declared;  // -1: unknown length
        std::size_t room;
    };
    const Case cases[] = {
        {"declared, no room at all", 1 << 20, 0},
        {"declared, stalls after some steps", 1 << 20, 300 * 1024 + 5},
        {"unknown length, stalls within the first step", -1, 1000},
        {"unknown length, stalls after some steps", -1, 300 * 1024 + 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = std::make_shared<scriptedClient>();
        TargetResponse a = answer(200, {}, std::string(1 << 20, 'b'));
        a.contentLength = c.declared;
        auto body = std::make_shared<stringBody>(std::string(1 << 20, 'b'));
        a.body = body;
        bool markedForClose = false;
        a.markForClose = [&] { markedForClose = true; };
        client->answers.push_back(a);
        testing::RecordingWriter w;
        w.SetRoom(c.room, base::Error::Make<net::TimeoutError>());
        auto req = request("GET", "/");
        NewDefaultHandler(client)->ServeHTTP(w, req);
        EXPECT_EQ(w.Status(), 200);
        EXPECT_EQ(w.Overruns(), 0);
        EXPECT_EQ(w.Body().size(), c.room);
        EXPECT_EQ(body->Taken(), c.room);
        EXPECT_TRUE(markedForClose);
        EXPECT_EQ(w.Aborts(), 1);
    }
}

TEST(IsExpectedError, Classes) {
    auto deadRead = base::Error::Make<net::OpError>("read", "tcp", "a", "b", net::ErrEOF);
    auto timeoutRead = base::Error::Make<net::OpError>("read", "tcp", "a", "b", base::Error::Make<net::TimeoutError>());
    auto write = base::Error::Make<net::OpError>("write", "tcp", "a", "b", net::ErrEOF);
    EXPECT_TRUE(isExpectedError(deadRead));
    EXPECT_TRUE(isExpectedError(base::Errorf("do: %w", deadRead)));
    EXPECT_FALSE(isExpectedError(timeoutRead));
    EXPECT_FALSE(isExpectedError(write));
    EXPECT_FALSE(isExpectedError(base::Error::New("connection refused")));
    EXPECT_FALSE(isExpectedError({}));
}

}  // namespace
}  // namespace kelvane::handler
