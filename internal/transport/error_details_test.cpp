#include "internal/transport/error_details.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/sprintf.h"
#include "internal/transport/trace_context.h"
#include "logging/testing/console_capture.h"
#include "logging/logger.h"

namespace kelvane::transport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Records what a handler writes, as the HTTP/2 server would send it.
class RecordingWriter : public http::ResponseWriter {
  public:
    http::Header& GetHeader() override { return header_; }
    void WriteHeader(int status) override {
        if (status_ == 0) {
            status_ = status;
            sentHeader_ = header_;
        }
    }
    net::IoResult Write(const char* buf, std::size_t len) override {
        WriteHeader(200);
        if (failWrites_) {
            return {0, base::Error::New("stream closed")};
        }
        body_.append(buf, len);
        return {len, base::Error()};
    }

    int status_ = 0;
    http::Header header_;
    http::Header sentHeader_;  // the header as it was when the status was written
    std::string body_;
    bool failWrites_ = false;
};

const std::regex kTraceParent("00-([0-9a-f]{32})-([0-9a-f]{16})-01");

TEST(ErrorDetailsTest, PlainErrorGivesTheProblemDocument) {
    RecordingWriter w;
    w.GetHeader().Set("Content-Type", "text/plain");
    WriteErrorWithTraceHeader(w, "x", base::Error::New("dial tcp 127.0.0.1:1: connection refused"), 502);
    EXPECT_EQ(w.status_, 502);
    EXPECT_EQ(w.sentHeader_.Values("Content-Type"), std::vector<std::string>{"application/problem+json"});
    EXPECT_EQ(w.body_, R"({"type":"about:blank","title":"Bad Gateway","status":502,"detail":"x",)"
                       R"("technicalError":"dial tcp 127.0.0.1:1: connection refused"})");
    // The trace headers were set before the head went out.
    std::smatch m;
    std::string parent = w.sentHeader_.Get("traceparent");
    ASSERT_TRUE(std::regex_match(parent, m, kTraceParent)) << parent;
    EXPECT_EQ(w.sentHeader_.Get("tracestate"), "kelvane=" + m[2].str());
    EXPECT_EQ(w.sentHeader_.Values("traceparent").size(), 1u);
}

TEST(ErrorDetailsTest, RecordInTheChainWinsOverArguments) {
    ErrorDetails inner("x", "y", 401, "token expired for <user> & co", "jwt: exp in the past");
    struct Case {
        std::string name;
        base::Error err;
    };
    const std::vector<Case> cases = {
        {"itself", inner.ToError()},
        {"wrapped once", base::Errorf("jwt auth: %w", inner.ToError())},
        {"wrapped twice", base::Errorf("outer: %w", base::Errorf("jwt auth: %w", inner.ToError()))},
    };
    for (const auto& c : cases) {
        logging::ConsoleCapture logs;
        RecordingWriter w;
        WriteErrorWithTraceHeader(w, "User authorization failed", c.err, 500);
        EXPECT_EQ(w.status_, 401) << c.name;
        // Type and title are written afresh; the found record's own are not used.
        EXPECT_EQ(w.body_, R"({"type":"about:blank","title":"Unauthorized","status":401,)"
                           R"("detail":"token expired for \u003cuser\u003e \u0026 co",)"
                           R"("technicalError":"jwt: exp in the past"})")
            << c.name;
        EXPECT_THAT(w.body_, Not(HasSubstr("User authorization failed"))) << c.name;
        // The log line shows the status the caller passed.
        std::string all = logs.All();
        EXPECT_THAT(all, HasSubstr("token expired for <user> & co: jwt: exp in the past. TraceParent: 00-")) << c.name;
        EXPECT_THAT(all, HasSubstr("-01, 500")) << c.name;
    }
}

TEST(ErrorDetailsTest, EmptyTextsKeepAllMembers) {
    RecordingWriter w;
    WriteErrorWithTraceHeader(w, "", base::Error::New(""), 504);
    EXPECT_EQ(w.body_,
              R"({"type":"about:blank","title":"Gateway Timeout","status":504,"detail":"","technicalError":""})");
}

TEST(ErrorDetailsTest, NewErrorDetailsAndErrorText) {
    ErrorDetails d = NewErrorDetails(401, "please log in", "token expired");
    EXPECT_EQ(d.Type, "about:blank");
    EXPECT_EQ(d.Title, "Unauthorized");
    EXPECT_EQ(d.ToError().Text(), "Unauthorized: token expired");
    EXPECT_EQ(NewErrorDetails(429, "", "").Title, "Too Many Requests");
    EXPECT_EQ(NewErrorDetails(501, "", "").Title, "Not Implemented");
    EXPECT_EQ(NewErrorDetails(599, "", "").Title, "");
    // Found again through base::As after wrapping.
    base::Error wrapped = base::Errorf("ctx: %w", d.ToError());
    const auto* found = base::As<ErrorDetails>(wrapped);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Detail, "please log in");
}

TEST(ErrorDetailsTest, JSONEscapesLikeAStandardEncoder) {
    ErrorDetails d("about:blank", "t", 400, "a\"b\\c\nd\te\x01 \xE2\x80\xA8 \xff ü", "<script>&</script>");
    EXPECT_EQ(d.JSON(),
              R"({"type":"about:blank","title":"t","status":400,"detail":"a\"b\\c\nd\te\u0001 \u2028 \ufffd ü",)"
              R"("technicalError":"\u003cscript\u003e\u0026\u003c/script\u003e"})");
}

TEST(ErrorDetailsTest, EveryAnswerHasAFreshTraceContext) {
    RecordingWriter a;
    RecordingWriter b;
    WriteErrorWithTraceHeader(a, "x", base::Error::New("e"), 502);
    WriteErrorWithTraceHeader(b, "x", base::Error::New("e"), 502);
    std::string pa = a.sentHeader_.Get("traceparent");
    std::string pb = b.sentHeader_.Get("traceparent");
    EXPECT_TRUE(std::regex_match(pa, kTraceParent)) << pa;
    EXPECT_TRUE(std::regex_match(pb, kTraceParent)) << pb;
    EXPECT_NE(pa.substr(3, 32), pb.substr(3, 32));
}

TEST(ErrorDetailsTest, FailedWriteIsOnlyLogged) {
    logging::ConsoleCapture logs;
    RecordingWriter w;
    w.failWrites_ = true;
    WriteErrorWithTraceHeader(w, "Failed to process the stream", base::Error::New("reset"), 502);
    EXPECT_EQ(w.status_, 502);
    EXPECT_THAT(logs.All(), HasSubstr("Failed to write error response: stream closed"));
}

TEST(TraceContextTest, GeneratedIdsAndFailingSource) {
    EXPECT_TRUE(std::regex_match(generateTraceID(16), std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(generateTraceID(0), "");
    RandomSource fixed = [](unsigned char* buf, std::size_t len) {
        for (std::size_t i = 0; i < len; ++i) {
            buf[i] = static_cast<unsigned char>(0xA0 + i);
        }
        return base::Error();
    };
    EXPECT_EQ(generateTraceID(3, fixed), "a0a1a2");

    logging::ConsoleCapture logs;
    RandomSource failing = [](unsigned char*, std::size_t) { return base::Error::New("no entropy"); };
    traceContext tc = newTraceContext(failing);
    EXPECT_EQ(tc.TraceParent(), "00-" + std::string(32, '0') + "-" + std::string(16, '0') + "-01");
    EXPECT_EQ(tc.TraceParent().size(), 55u);
    EXPECT_EQ(tc.TraceState(), "kelvane=" + std::string(16, '0'));
    EXPECT_THAT(logs.All(), HasSubstr("failed to generate random trace ID: no entropy"));
}

}  // namespace
}  // namespace kelvane::transport
