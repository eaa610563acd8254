#include "internal/utils/closer/closer.h"

#include <gtest/gtest.h>

#include "logging/testing/recording_logger.h"

namespace kelvane::closer {
namespace {

using logging::RecordingLogger;

struct Resource {
    base::Error result;
    int closes = 0;
    int flushes = 0;
    base::Error Close() {
        ++closes;
        return result;
    }
    base::Error Flush() {
        ++flushes;
        return result;
    }
};

TEST(CloserTest, LogsOnlyFailures) {
    RecordingLogger log;
    Resource ok;
    auto bad = std::make_shared<Resource>(Resource{base::Error::New("disk gone")});
    CloseAndLog(log, &ok);
    CloseAndLog(log, bad);
    CloseAndLog(log, static_cast<Resource*>(nullptr));
    FlushAndLog(log, bad);
    EXPECT_EQ(ok.closes, 1);
    EXPECT_EQ(bad->closes, 1);
    EXPECT_EQ(bad->flushes, 1);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Error: Error closing resource: disk gone",
                                                     "Error: Error flushing resource: disk gone"}));
}

TEST(CloserTest, SimpleFormWritesToTheFallbackLog) {
    std::vector<std::string> texts;
    logging::FallbackLog().SetOutput([&](std::string_view t) { texts.emplace_back(t); });
    Resource bad{base::Error::New("busy")};
    CloseAndLogSimple(&bad);
    CloseAndLogSimple(static_cast<Resource*>(nullptr));
    logging::FallbackLog().SetOutput({});
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("Error closing resource: busy\n"), std::string::npos) << texts[0];
}

}  // namespace
}  // namespace kelvane::closer
