#include "internal/transport/utils/utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/url.h"

namespace kelvane::utils {
namespace {

// The end of the stream the test reader reports (the library passes the reader's error on unchanged).
const base::Error kEOF = base::Error::New("EOF");

// A reader over a fixed text that counts what was taken, so a test sees exactly what stays unread.
class StringReader : public net::Reader {
  public:
    explicit StringReader(std::string data) : data_(std::move(data)) {}
    net::IoResult Read(char* buf, std::size_t len) override {
        if (pos_ >= data_.size()) {
            return {0, kEOF};
        }
        std::size_t n = std::min(len, data_.size() - pos_);
        std::copy_n(data_.data() + pos_, n, buf);
        pos_ += n;
        return {n, base::Error()};
    }
    [[nodiscard]] std::string Rest() const { return data_.substr(pos_); }

  private:
    std::string data_;
    std::size_t pos_ = 0;
};

TEST(ReadLineTest, ReadsLineByLineAndLeavesTheRestUnread) {
    StringReader r("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nBODY");
    std::vector<char> buf(1514);
    auto first = ReadLine(r, buf.data(), buf.size());
    ASSERT_FALSE(first.err) << first.err.Text();
    EXPECT_EQ(first.n, 34u);
    EXPECT_EQ(std::string(buf.data(), first.n), "HTTP/1.1 101 Switching Protocols\r\n");
    auto second = ReadLine(r, buf.data(), buf.size());
    ASSERT_FALSE(second.err) << second.err.Text();
    EXPECT_EQ(second.n, 12u);
    EXPECT_EQ(r.Rest(), "BODY");
}

TEST(ReadLineTest, EndsOnlyAtCrLf) {
    struct Case {
        std::string input;
        std::size_t wantN;
        bool wantEOF;
        std::string wantRest;
    };
    const std::vector<Case> cases = {
        {"a\nb\r\nc", 5, false, "c"},  // a lone LF does not end the line
        {"a\rb\r\nc", 5, false, "c"},  // nor a CR without LF
        {"a\r\r\nc", 4, false, "c"},   // CR CR LF ends at the second CR
        {"\r\n", 2, false, ""},        // an empty line
        {"abc", 3, true, ""},          // end of stream keeps the bytes read
        {"", 0, true, ""},
    };
    for (const auto& c : cases) {
        StringReader r(c.input);
        std::vector<char> buf(64);
        auto res = ReadLine(r, buf.data(), buf.size());
        EXPECT_EQ(res.n, c.wantN) << c.input;
        EXPECT_EQ(base::Is(res.err, kEOF), c.wantEOF) << c.input << ": " << res.err.Text();
        if (!c.wantEOF) {
            EXPECT_FALSE(res.err) << c.input;
        }
        EXPECT_EQ(r.Rest(), c.wantRest) << c.input;
    }
}

TEST(ReadLineTest, LineLongerThanBufferFailsWithBufferTooSmall) {
    StringReader r(std::string(2000, 'x'));
    std::vector<char> buf(1514);
    auto res = ReadLine(r, buf.data(), buf.size());
    EXPECT_EQ(res.n, 1514u);
    EXPECT_TRUE(base::Is(res.err, ErrBufferTooSmall));
    EXPECT_EQ(res.err.Text(), "buffer too small");
    EXPECT_EQ(r.Rest().size(), 2000u - 1514u);  // nothing read past the buffer

    // A CR LF that would start exactly at the end of a full buffer does not fit either.
    StringReader exact("abc\r\n");
    auto small = ReadLine(exact, buf.data(), 4);
    EXPECT_EQ(small.n, 4u);
    EXPECT_TRUE(base::Is(small.err, ErrBufferTooSmall));
    StringReader fits("abc\r\n");
    auto fit = ReadLine(fits, buf.data(), 5);
    EXPECT_EQ(fit.n, 5u);
    EXPECT_FALSE(fit.err);
}

base::Url mustParse(const std::string& text) {
    auto u = base::Url::Parse(text);
    EXPECT_TRUE(u.ok()) << text << ": " << u.error().Text();
    return u.ok() ? *u : base::Url();
}

TEST(HostNameTest, Table) {
    struct Case {
        std::string url;
        std::string withPort;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"https://h", "h:443", "h"},
        {"http://h", "h:80", "h"},
        {"ws://h", "h:80", "h"},
        {"https://h:8443", "h:8443", "h:8443"},
        {"http://h:80", "h:80", "h"},
        {"https://h:443", "h:443", "h"},
        {"https://h:80", "h:80", "h:80"},
        {"http://h:443", "h:443", "h:443"},
        {"http://h:8080", "h:8080", "h:8080"},
        {"https://[::1]", "[::1]:443", "[::1]"},
        {"https://[::1]:8443", "[::1]:8443", "[::1]:8443"},
    };
    for (const auto& c : cases) {
        base::Url u = mustParse(c.url);
        EXPECT_EQ(HostNameWithPort(u), c.withPort) << c.url;
        EXPECT_EQ(HostName(u), c.name) << c.url;
    }
}

TEST(SplitTargetPathTest, Table) {
    struct Case {
        std::string path;
        std::string target;
        std::string rest;
    };
    const std::vector<Case> cases = {
        {"/kxm/a/b", "kxm", "/a/b"},
        {"/kxm/", "kxm", "/"},
        {"/kxm/a/b/", "kxm", "/a/b/"},
        {"//x", "", "/x"},
        {"/kxm", "", ""},
        {"", "", ""},
        {"/", "", ""},
        {"a/b/c", "b", "/c"},
    };
    for (const auto& c : cases) {
        auto [target, rest] = SplitTargetPath(c.path);
        EXPECT_EQ(target, c.target) << c.path;
        EXPECT_EQ(rest, c.rest) << c.path;
    }
}

}  // namespace
}  // namespace kelvane::utils
