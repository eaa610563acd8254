#include "internal/proxy/answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/errors.h"
#include "net/testing/memory_conn.h"

namespace kelvane::proxy {
namespace {

// Feeds text into one end of a pair and closes it; the other end is what the reader sees.
net::MemoryConnPtr streamOf(const std::string& text, bool close = true) {
    auto [a, b] = net::NewMemoryConnPair();
    EXPECT_FALSE(net::WriteAll(*b, text).err);
    if (close) {
        b->CloseWrite();
    }
    static std::vector<net::MemoryConnPtr> keep;  // the writing ends live as long as the test binary
    keep.push_back(b);
    return a;
}

std::string rest(net::Conn& c) {
    std::string out;
    char buf[256];
    for (;;) {
        auto r = c.Read(buf, sizeof buf);
        out.append(buf, r.n);
        if (r.err) {
            return out;
        }
    }
}

TEST(AnswerHeadTest, ParsesHeadAndLeavesTheTunnelBytes) {
    auto c = streamOf("HTTP/1.1 200 Connection established\r\nProxy-Agent: x\r\nVia:  1.1 p \r\n\r\nTLSBYTES");
    auto head = ReadAnswerHead(*c);
    ASSERT_TRUE(head.ok()) << head.error().Text();
    EXPECT_EQ(head->proto, "HTTP/1.1");
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->reason, "Connection established");
    EXPECT_EQ(head->Get("proxy-agent"), "x");
    EXPECT_EQ(head->Get("VIA"), "1.1 p");
    EXPECT_EQ(head->Get("absent"), "");
    EXPECT_EQ(rest(*c), "TLSBYTES");
}

TEST(AnswerHeadTest, AcceptsBareLineFeedsAndNoReason) {
    auto c = streamOf("HTTP/1.0 200\n\nX");
    auto head = ReadAnswerHead(*c);
    ASSERT_TRUE(head.ok()) << head.error().Text();
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->reason, "");
    EXPECT_EQ(rest(*c), "X");
}

TEST(AnswerHeadTest, BadHeadsFail) {
    struct Case {
        std::string name;
        std::string input;
        std::string want;  // a part of the error text
    };
    const std::vector<Case> cases = {
        {"garbage", "garbage\r\n\r\n", "malformed HTTP status line \"garbage\""},
        {"not http", "SSH-2.0-OpenSSH\r\n\r\n", "malformed HTTP status line"},
        {"bad code", "HTTP/1.1 20x OK\r\n\r\n", "malformed HTTP status line"},
        {"code too long", "HTTP/1.1 2000 OK\r\n\r\n", "malformed HTTP status line"},
        {"bad header", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "malformed header line \"no colon here\""},
        {"space in name", "HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n", "malformed header line"},
        {"closed early", "HTTP/1.1 200 OK\r\nVia: p\r\n", "unexpected EOF"},
        {"closed at once", "", "EOF"},
        {"too long", "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
         "answer head longer than 16384 bytes"},
    };
    for (const auto& c : cases) {
        auto conn = streamOf(c.input);
        auto head = ReadAnswerHead(*conn);
        ASSERT_FALSE(head.ok()) << c.name;
        EXPECT_NE(head.error().Text().find(c.want), std::string::npos) << c.name << ": " << head.error().Text();
    }
    // A custom limit counts every byte of the head.
    auto conn = streamOf("HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_FALSE(ReadAnswerHead(*conn, 18).ok());
    auto fits = streamOf("HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_TRUE(ReadAnswerHead(*fits, 19).ok());
}

TEST(AnswerBodyTest, ReadsByLengthChunksOrEnd) {
    struct Case {
        std::string name;
        std::string input;
        std::string body;
        std::string rest;
    };
    const std::vector<Case> cases = {
        {"length", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 5\r\n\r\nauth!MORE", "auth!", "MORE"},
        {"chunked", "HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\nR",
         "abcde", "\r\nR"},
        {"until end", "HTTP/1.1 502 Bad Gateway\r\n\r\nall of it", "all of it", ""},
        {"no body for 204", "HTTP/1.1 204 No Content\r\n\r\nR", "", "R"},
        {"bad length", "HTTP/1.1 403 Forbidden\r\nContent-Length: x\r\n\r\nR", "", "R"},
        {"short body", "HTTP/1.1 403 Forbidden\r\nContent-Length: 10\r\n\r\nabc", "abc", ""},
    };
    for (const auto& c : cases) {
        auto conn = streamOf(c.input);
        auto head = ReadAnswerHead(*conn);
        ASSERT_TRUE(head.ok()) << c.name << ": " << head.error().Text();
        EXPECT_EQ(ReadAnswerBody(*conn, *head), c.body) << c.name;
        EXPECT_EQ(rest(*conn), c.rest) << c.name;
    }
    auto big = streamOf("HTTP/1.1 403 Forbidden\r\n\r\n" + std::string(100, 'z'));
    auto head = ReadAnswerHead(*big);
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(ReadAnswerBody(*big, *head, 10), std::string(10, 'z'));
}

}  // namespace
}  // namespace kelvane::proxy
