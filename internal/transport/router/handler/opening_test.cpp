// The pure pieces of the CONNECT opening: masking, status lines, the upgrade answer and the inner-head patcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include <string>
#include <thread>

#include "base/sprintf.h"
#include "base/task.h"
#include "internal/transport/router/handler/dump.h"
#include "internal/transport/router/handler/patcher.h"
#include "internal/transport/router/handler/testing/log_capture.h"
#include "internal/transport/router/handler/testing/recording_writer.h"
#include "internal/transport/router/handler/upgrade.h"
#include "internal/transport/utils/utils.h"
#include "net/errors.h"
#include "net/http1/client.h"
#include "net/memory_conn.h"

namespace kelvane::handler {
namespace {

using namespace std::chrono_literals;

TEST(RedactAuthToken, MasksCredentialLines) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"Authorization: Bearer abc.def", "Authorization: Bearer ***"},
        {"authorization: Basic dXNlcjpwdw==", "authorization: Basic ***"},
        {"Authorization: tokenonly", "Authorization: ***"},
        {"Authorization:glued", "Authorization: ***"},
        {"Authorization:", "Authorization:"},
        {"X-Authorization: Basic dXNlcjpwdw==", "X-Authorization: Basic ***"},
        {"Proxy-Authorization: Basic cHJveHk6cHc=", "Proxy-Authorization: Basic ***"},
        {"Cookie: session=s3cr3t; theme=dark", "Cookie: ***"},
        {"Set-Cookie: id=s3cr3t; Path=/", "Set-Cookie: ***"},
        {"X-Authorization-Mode: SSO", "X-Authorization-Mode: SSO"},
        {"Accept: */*", "Accept: */*"},
        {"GET /a HTTP/1.1\r\nAuthorization: Bearer t0k\r\nCookie: c=1\r\nHost: h",
         "GET /a HTTP/1.1\r\nAuthorization: Bearer ***\r\nCookie: ***\r\nHost: h"},
        {"Set-Cookie: a=b\r\n", "Set-Cookie: ***\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redactAuthToken(c.in), c.want) << c.in;
    }
    EXPECT_EQ(redactHeaderValue("Set-Cookie", "a=b"), "***");
    EXPECT_EQ(redactHeaderValue("Authorization", "Bearer x"), "Bearer ***");
    EXPECT_EQ(redactHeaderValue("Sec-Websocket-Accept", "abc="), "abc=");
}

TEST(DumpRequestHead, ShowsHeadSortedAndMasked) {
    http::Request req;
    req.method = "CONNECT";
    req.requestURI = "/kxm/ws?x=1";
    req.host = "cloud.example:443";
    req.protoMajor = 2;
    req.protoMinor = 0;
    req.header.Add("Authorization", "Bearer eyJtoken");
    req.header.Add("X-Authorization", "Basic dXNlcjpwdw==");
    req.header.Add("Cookie", "sid=abc");
    req.header.Add("Accept", "a");
    req.header.Add("Accept", "b");
    req.header.Add("Host", "ignored");
    EXPECT_EQ(DumpRequestHead(req),
              "CONNECT /kxm/ws?x=1 HTTP/2.0\r\nHost: cloud.example:443\r\nAccept: a\r\nAccept: b\r\n"
              "Authorization: Bearer ***\r\nCookie: ***\r\nX-Authorization: Basic ***");
}

TEST(ParseStatusCode, Lines) {
    EXPECT_EQ(*parseStatusCode("HTTP/1.1 101 Switching Protocols\r\n"), 101);
    EXPECT_EQ(*parseStatusCode("  HTTP/1.0\t404\r\n"), 404);
    EXPECT_EQ(*parseStatusCode("HTTP/1.1 +200 OK"), 200);

    auto short_ = parseStatusCode("HTTP/1.1\r\n");
    ASSERT_FALSE(short_.ok());
    EXPECT_EQ(short_.error().Text(), "malformed status line: \"HTTP/1.1\\r\\n\"");

    auto bad = parseStatusCode("HTTP/1.1 1x1 Nope");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Text(),
              "malformed status code in \"HTTP/1.1 1x1 Nope\": strconv.Atoi: parsing \"1x1\": invalid syntax");
    ASSERT_TRUE(bad.error().Cause());

    auto huge = parseStatusCode("HTTP/1.1 99999999999999999999 Big");
    ASSERT_FALSE(huge.ok());
    EXPECT_NE(huge.error().Text().find("value out of range"), std::string::npos);
}

struct Pipe {
    net::MemoryConnPtr handlerSide, peer;
    Pipe() { std::tie(handlerSide, peer) = net::NewMemoryConnPair(); }
    void Send(const std::string& s) { ASSERT_FALSE(net::WriteAll(*peer, s).err); }
    std::string ReadRest() {
        std::string out;
        char buf[256];
        while (true) {
            auto r = peer->Read(buf, sizeof buf);
            if (r.err) {
                return out;
            }
            out.append(buf, r.n);
        }
    }
};

TEST(ReadUpgradeResponse, SwitchingProtocolsCopiesHeadersAndLeavesTheRest) {
    testing::LogCapture logs;
    Pipe p;
    p.Send(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nconnection: Upgrade\r\n"
        "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSet-Cookie: sid=topsecret\r\nBroken line\r\n\r\nFRAME");
    testing::RecordingWriter w;
    ASSERT_FALSE(readUpgradeResponse(*p.handlerSide, w, 5s));
    EXPECT_EQ(w.GetHeader().Get("Sec-Websocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(w.GetHeader().Get("Set-Cookie"), "sid=topsecret");
    EXPECT_FALSE(w.GetHeader().Has("Upgrade"));
    EXPECT_FALSE(w.GetHeader().Has("Connection"));
    EXPECT_EQ(w.Status(), 0);

    char rest[5];
    ASSERT_FALSE(net::ReadFull(*p.handlerSide, rest, sizeof rest).err);
    EXPECT_EQ(std::string(rest, 5), "FRAME");

    EXPECT_TRUE(logs.Has("Adding response header Set-Cookie: ***"));
    EXPECT_TRUE(logs.Has("Skipping response header Upgrade: websocket"));
    EXPECT_FALSE(logs.Has("topsecret"));
}

TEST(ReadUpgradeResponse, Failures) {
    {
        testing::LogCapture logs;
        Pipe p;
        p.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        testing::RecordingWriter w;
        auto err = readUpgradeResponse(*p.handlerSide, w, 5s);
        const auto* status = base::As<HTTPStatusError>(err);
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status->StatusCode, 404);
        EXPECT_EQ(err.Text(), "unexpected HTTP status 404 from target");
        EXPECT_TRUE(logs.Has("Target returned HTTP 404"));
    }
    {
        Pipe p;
        p.Send("garbage\r\n");
        testing::RecordingWriter w;
        EXPECT_EQ(readUpgradeResponse(*p.handlerSide, w, 5s).Text(), "invalid response - garbage\r\n");
    }
    {
        Pipe p;
        p.Send("HTTP/1.1 101 OK\r\nX-Long: " + std::string(2000, 'a') + "\r\n\r\n");
        testing::RecordingWriter w;
        EXPECT_TRUE(base::Is(readUpgradeResponse(*p.handlerSide, w, 5s), utils::ErrBufferTooSmall));
    }
    {
        Pipe p;
        p.Send("HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n");
        p.peer->Close();
        testing::RecordingWriter w;
        EXPECT_TRUE(net::IsEOF(readUpgradeResponse(*p.handlerSide, w, 5s)));
    }
    {
        // A target that never answers: the per-line deadline ends the wait.
        Pipe p;
        testing::RecordingWriter w;
        EXPECT_TRUE(net::IsTimeout(readUpgradeResponse(*p.handlerSide, w, 20ms)));
    }
}

TEST(ReadUpgradeResponse, FieldsThatWouldForgeOthersFailTheUpgrade) {
    struct Case {
        std::string line;
        bool ok;
        std::string name, value;  // what the answer carries when ok
    };
    const Case cases[] = {
        {"X-Evil: a\nset-cookie: injected=1\r\n", false},
        {"X-Evil: a\rb\r\n", false},
        {"Bad Name: x\r\n", false},
        {"(x): 1\r\n", false},
        {"X-A: a\x01"
         "b\r\n",
         false},
        {"X-A: a\x7f\r\n", false},
        {std::string("X-A: a\0b\r\n", 10), false},
        {"X-A: a\tb c\r\n", true, "X-A", "a\tb c"},
        {"X-A:  padded \t\r\n", true, "X-A", "padded"},
        {"X-A: caf\xc3\xa9\r\n", true, "X-A", "caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        Pipe p;
        p.Send("HTTP/1.1 101 Switching Protocols\r\n" + c.line + "\r\n");
        testing::RecordingWriter w;
        auto err = readUpgradeResponse(*p.handlerSide, w, 5s);
        EXPECT_EQ(!err, c.ok) << c.line << " " << err.Text();
        if (c.ok) {
            EXPECT_EQ(w.GetHeader().Get(c.name), c.value) << c.line;
        } else {
            EXPECT_THAT(err.Text(), ::testing::StartsWith("invalid response header ")) << c.line;
            EXPECT_TRUE(w.GetHeader().empty()) << c.line;
        }
    }
}

TEST(ReadUpgradeResponse, TheWholeHeadHasOneDeadlineAndOneBound) {
    {
        // Line after line, each well within the time-out: the head as a whole still runs out of time.
        Pipe p;
        base::WaitGroup wg;
        base::Go(wg, [peer = p.peer] {
            (void)net::WriteAll(*peer, std::string("HTTP/1.1 101 Switching Protocols\r\n"));
            for (int i = 0; i < 400; ++i) {
                if (net::WriteAll(*peer, std::string("X-Trickle: 1\r\n")).err) {
                    return;
                }
                std::this_thread::sleep_for(5ms);
            }
            (void)net::WriteAll(*peer, std::string("\r\n"));  // complete, but long after the time-out
        });
        testing::RecordingWriter w;
        auto err = readUpgradeResponse(*p.handlerSide, w, 200ms);
        EXPECT_TRUE(net::IsTimeout(err)) << err.Text();
        p.handlerSide->Close();
        wg.Wait();
    }
    {
        // Short lines beyond the head limit: refused once the limit is reached, not read on.
        Pipe p;
        base::WaitGroup wg;
        std::atomic<std::size_t> sent{0};
        base::Go(wg, [peer = p.peer, &sent] {
            (void)net::WriteAll(*peer, std::string("HTTP/1.1 101 Switching Protocols\r\n"));
            const std::string line = "X-Fill: " + std::string(990, 'f') + "\r\n";
            while (sent < 2 * http1::kAnswerHeadLimit && !net::WriteAll(*peer, line).err) {
                sent += line.size();
            }
        });
        testing::RecordingWriter w;
        auto err = readUpgradeResponse(*p.handlerSide, w, 10s);
        EXPECT_EQ(err.Text(), base::Sprintf("upgrade answer head larger than %d bytes", http1::kAnswerHeadLimit));
        std::size_t kept = 0;
        for (const auto& v : w.GetHeader().Values("X-Fill")) {
            kept += v.size();
        }
        EXPECT_LT(kept, http1::kAnswerHeadLimit);
        p.handlerSide->Close();
        wg.Wait();
        EXPECT_LT(sent.load(), 2 * http1::kAnswerHeadLimit);
    }
}

TEST(IsHeaderAllowed, Table) {
    struct Case {
        std::string target, line;
        bool want;
    };
    const Case cases[] = {
        {"/index.html", "Connection: Upgrade\r\n", true},
        {"/index.html", "Upgrade: websocket\r\n", true},
        {"/x_tunnel/y", "Connection: Upgrade\r\n", false},
        {"/x_tunnel/y", "upgrade: websocket\r\n", false},
        {"/x_tunnel/websocket", "Upgrade: websocket\r\n", true},
        {"/index.html", "Cookie: a=1\r\n", false},
        {"/index.html", "cookie: a=1\r\n", false},
        {"/index.html", "Cookie:a=1\r\n", false},
        {"/x_tunnel/y", "Accept: */*\r\n", true},
        {"/index.html", "Cookies-Of-Mine: 1\r\n", true},
        {"/index.html", "\r\n", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isHeaderAllowed(c.target, c.line), c.want) << c.target << " " << c.line;
    }
}

struct PatchPipes {
    Pipe client;  // handlerSide plays the taken-over stream
    Pipe target;  // handlerSide plays the target connection
    patcher P() { return patcher{client.handlerSide.get(), target.handlerSide.get(), 5s}; }
};

TEST(Patcher, ReplacesTheInnerCookieAndKeepsTheBody) {
    struct Case {
        std::string head, cookie, want;
    };
    const Case cases[] = {
        {"GET /app HTTP/1.1\r\nHost: cam\r\nCookie: a=1\r\nAccept: */*\r\n\r\n", "b=2",
         "GET /app HTTP/1.1\r\nHost: cam\r\nAccept: */*\r\nCookie: b=2\r\n\r\n"},
        {"GET /app HTTP/1.1\r\nHost: cam\r\n\r\n", "", "GET /app HTTP/1.1\r\nHost: cam\r\nCookie: \r\n\r\n"},
        {"GET /t_tunnel/x HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\n", "c=3",
         "GET /t_tunnel/x HTTP/1.1\r\nCookie: c=3\r\n\r\n"},
    };
    for (const auto& c : cases) {
        PatchPipes p;
        p.client.Send(c.head + "BODY");
        ASSERT_FALSE(p.P().copyHeaders("Cookie", c.cookie));
        p.target.handlerSide->Close();
        EXPECT_EQ(p.target.ReadRest(), c.want);
        char rest[4];
        ASSERT_FALSE(net::ReadFull(*p.client.handlerSide, rest, 4).err);
        EXPECT_EQ(std::string(rest, 4), "BODY");
    }
}

TEST(Patcher, Failures) {
    {
        // The stream ends inside the head: the error comes back and nothing more is read.
        PatchPipes p;
        p.client.Send("GET / HTTP/1.1\r\nHost: cam\r\n");
        p.client.peer->Close();
        EXPECT_TRUE(net::IsEOF(p.P().copyHeaders("Cookie", "")));
    }
    {
        PatchPipes p;
        p.client.Send("GET / HTTP/1.1\r\nX: " + std::string(1600, 'x') + "\r\n\r\n");
        EXPECT_EQ(p.P().copyHeaders("Cookie", "").Text(), "buffer too small");
    }
    {
        PatchPipes p;
        p.client.Send("GET / HTTP/1.1\r\n\r\n");
        p.target.peer->Close();
        EXPECT_TRUE(p.P().copyHeaders("Cookie", ""));
    }
    {
        PatchPipes p;
        p.client.Send("GET / HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(p.P().copyHeaders("Cookie", "a=1\r\nX-Injected: 1"));
    }
    EXPECT_EQ(readLine(nullptr, nullptr, 0).err.Text(), "connection does not exist");
    EXPECT_EQ(write(nullptr, "x").Text(), "connection does not exist");
}

}  // namespace
}  // namespace kelvane::handler
