#include "net/http1/wire.h"

#include <gtest/gtest.h>

#include <string>

#include "net/errors.h"
#include "net/testing/memory_conn.h"

namespace kelvane::http1 {
namespace {

using namespace std::chrono_literals;

std::string readAvailable(net::Conn& c, std::size_t want) {
    std::string out(want, '\0');
    auto r = net::ReadFull(c, out.data(), want);
    out.resize(r.n);
    return out;
}

TEST(WriteRequestHead, WritesExactBytesAndRefusesInjectedLines) {
    auto [a, b] = net::NewMemoryConnPair();
    RequestHead connect{"CONNECT", "target.example:443", "target.example:443", {}};
    ASSERT_FALSE(WriteRequestHead(*a, connect));
    const std::string want = "CONNECT target.example:443 HTTP/1.1\r\nHost: target.example:443\r\n\r\n";
    EXPECT_EQ(readAvailable(*b, want.size()), want);

    RequestHead get;
    get.target = "/a?b=c";
    get.host = "h";
    get.header.Set("upgrade", "h2c-reverse");
    get.header.Add("X-Two", "1");
    get.header.Add("X-Two", "2");
    ASSERT_FALSE(WriteRequestHead(*a, get));
    const std::string want2 = "GET /a?b=c HTTP/1.1\r\nHost: h\r\nUpgrade: h2c-reverse\r\nX-Two: 1\r\nX-Two: 2\r\n\r\n";
    EXPECT_EQ(readAvailable(*b, want2.size()), want2);

    RequestHead bad = get;
    bad.header.Set("X-Evil", "v\r\nInjected: yes");
    EXPECT_EQ(WriteRequestHead(*a, bad).Text(), "http1: invalid header field X-Evil");
    bad = get;
    bad.target = "/ HTTP/1.0\r\n";
    EXPECT_TRUE(WriteRequestHead(*a, bad));
    bad = get;
    bad.host = "h\r\nX: y";
    EXPECT_TRUE(WriteRequestHead(*a, bad));
    // None of the refused heads wrote a byte.
    ASSERT_FALSE(b->SetReadDeadline(net::DeadlineIn(1ms)));
    char c;
    EXPECT_TRUE(net::IsTimeout(b->Read(&c, 1).err));
}

TEST(CheckRequestHead, RefusesWhatWouldAddWordsOrLines) {
    struct Case {
        std::string method, target, host;
        std::pair<std::string, std::string> field;
        std::string want;  // empty: accepted
    };
    const Case cases[] = {
        {"GET", "/x?q=[a]{b}|c^d", "h", {"Accept", "a\tb"}, ""},
        {"GET", "*", "h", {"X-Caf", "caf\xc3\xa9"}, ""},
        {"GET", "/x?q=a%20b HTTP/1.0", "h", {}, "http1: invalid request target"},
        {"GET", "/a\tb", "h", {}, "http1: invalid request target"},
        {"GET", "/a\x01", "h", {}, "http1: invalid request target"},
        {"GET", "/a\x7f", "h", {}, "http1: invalid request target"},
        {"GET", "/a#frag", "h", {}, "http1: invalid request target"},
        {"GET", "", "h", {}, "http1: invalid request target"},
        {"GET /admin", "/x", "h", {}, "http1: invalid method \"GET /admin\""},
        {"GET\r\nX:", "/x", "h", {}, "http1: invalid method \"GET\\r\\nX:\""},
        {"GET", "/x", "h\x01", {}, "http1: invalid header field Host"},
        {"GET",
         "/x",
         "h",
         {"X-A",
          "a\x0b"
          "b"},
         "http1: invalid header field X-A"},
        {"GET", "/x", "h", {"X-A", "a\x7f"}, "http1: invalid header field X-A"},
        {"GET", "/x", "h", {"Bad Name", "1"}, "http1: invalid header field name \"Bad Name\""},
    };
    for (const auto& c : cases) {
        http::Header h;
        if (!c.field.first.empty()) {
            h[c.field.first].push_back(c.field.second);
        }
        EXPECT_EQ(CheckRequestHead(c.method, c.target, c.host, h).Text(), c.want) << c.method << " " << c.target;
    }
}

TEST(ReadResponseHead, LeavesEverythingAfterTheHeadOnTheConnection) {
    for (bool oneByte : {false, true}) {
        for (const char* method : {"CONNECT", "GET"}) {
            auto [a, b] = net::NewMemoryConnPair();
            a->SetOneByteReads(oneByte);
            const bool connect = std::string(method) == "CONNECT";
            const std::string head = connect ? "HTTP/1.1 200 Connection established\r\nVia: p\r\n\r\n"
                                             : "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c-reverse\r\n\r\n";
            ASSERT_FALSE(net::WriteAll(*b, head + "PRI * HTTP/2.0\r\n").err);
            auto r = ReadResponseHead(a, {.requestMethod = method});
            ASSERT_TRUE(r.ok()) << r.error().Text();
            const auto& h = (*r)->Head();
            EXPECT_EQ(h.status, connect ? 200 : 101);
            EXPECT_EQ(h.reason, connect ? "Connection established" : "Switching Protocols");
            EXPECT_TRUE(h.bodyless);
            auto conn = (*r)->TakeConn();
            EXPECT_EQ(readAvailable(*conn, 16), "PRI * HTTP/2.0\r\n") << method << " oneByte=" << oneByte;
            ASSERT_FALSE(net::WriteAll(*b, "later").err);
            EXPECT_EQ(readAvailable(*conn, 5), "later");
            // The taken connection still writes to the peer.
            ASSERT_FALSE(net::WriteAll(*conn, "up").err);
            EXPECT_EQ(readAvailable(*b, 2), "up");
        }
    }
}

TEST(ReadResponseHead, BodiesByEveryFraming) {
    struct Case {
        const char* what;
        std::string wire;
        std::string body;
        base::Error err;  // of the body read; empty: read to its end
    };
    const Case cases[] = {
        {"length", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 6\r\n\r\ndenied", "denied", {}},
        {"chunked",
         "HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nno \r\n4\r\nway!\r\n0\r\n\r\n",
         "no way!",
         {}},
        {"until close", "HTTP/1.0 502 Bad Gateway\r\n\r\nupstream gone", "upstream gone", {}},
        {"cut short", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 10\r\n\r\nabc", "abc",
         net::ErrUnexpectedEOF},
    };
    for (const auto& c : cases) {
        auto [a, b] = net::NewMemoryConnPair();
        ASSERT_FALSE(net::WriteAll(*b, c.wire).err);
        b->CloseWrite();
        auto r = ReadResponseHead(a, {.requestMethod = "CONNECT"});
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().Text();
        EXPECT_FALSE((*r)->Head().bodyless) << c.what;
        std::string got;
        char buf[4];
        base::Error err;
        for (;;) {
            auto rd = (*r)->ReadBody(buf, sizeof buf);
            got.append(buf, rd.n);
            if (rd.err) {
                err = rd.err;
                break;
            }
        }
        EXPECT_EQ(got, c.body) << c.what;
        EXPECT_EQ(err, c.err ? c.err : net::ErrEOF) << c.what << ": " << err.Text();
    }
}

TEST(ReadResponseHead, KeepAliveResponsesFollowOneAnother) {
    auto [a, b] = net::NewMemoryConnPair();
    ASSERT_FALSE(net::WriteAll(*b,
                               "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"
                               "HTTP/1.1 204 No Content\r\n\r\n")
                     .err);
    auto first = ReadResponseHead(a);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ((*first)->Head().contentLength, 2);
    EXPECT_TRUE((*first)->Head().keepAlive);
    auto body = (*first)->ReadAllBody(100);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, "hi");
    auto second = ReadResponseHead((*first)->TakeConn());
    ASSERT_TRUE(second.ok()) << second.error().Text();
    EXPECT_EQ((*second)->Head().status, 204);
    EXPECT_TRUE((*second)->Head().bodyless);
}

TEST(ReadResponseHead, BadInputGetsAClearError) {
    struct Case {
        const char* what;
        std::string wire;
        bool close;
        std::string want;
    };
    const Case cases[] = {
        {"garbage", "SSH-2.0-OpenSSH\r\n\r\n", false, "http1: malformed answer head: bad version"},
        {"closed before any byte", "", true, "EOF"},
        {"closed inside the head", "HTTP/1.1 200 OK\r\nVia: x", true, "unexpected EOF"},
        {"head too long", "HTTP/1.1 200 OK\r\nX: " + std::string(300, 'a') + "\r\n\r\n", false,
         "http1: answer head larger than 128 bytes"},
    };
    for (const auto& c : cases) {
        auto [a, b] = net::NewMemoryConnPair();
        ASSERT_FALSE(net::WriteAll(*b, c.wire).err);
        if (c.close) {
            b->Close();
        }
        auto r = ReadResponseHead(a, {.headLimit = 128});
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().Text(), c.want) << c.what;
    }
    // A silent peer: the connection's deadline ends the read with its time-out error.
    auto [a, b] = net::NewMemoryConnPair();
    ASSERT_FALSE(a->SetReadDeadline(net::DeadlineIn(20ms)));
    auto r = ReadResponseHead(a);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(net::IsTimeout(r.error())) << r.error().Text();
}

TEST(ReadAllBody, RefusesABodyOverTheLimit) {
    auto [a, b] = net::NewMemoryConnPair();
    ASSERT_FALSE(net::WriteAll(*b, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x')).err);
    auto r = ReadResponseHead(a);
    ASSERT_TRUE(r.ok());
    auto body = (*r)->ReadAllBody(10);
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().Text(), "http1: body larger than 10 bytes");
}

}  // namespace
}  // namespace kelvane::http1
