#include "internal/mqttconnector/properties_cache.h"

#include <gtest/gtest.h>

#include "logging/testing/recording_logger.h"

namespace kelvane::mqttconnector {
namespace {

using dittoprotocol::DittoPayload;
using logging::LogLevel;

DittoPayload props(const std::string& feature, const std::string& corrID) {
    DittoPayload p = dittoprotocol::MakeDittoMerge("ns", "gw:thing", "/features/" + feature + "/properties", "{}");
    p.Headers.CorrelationId = corrID;
    return p;
}

DittoPayload ack(const std::string& corrID) {
    DittoPayload p;
    p.Headers.CorrelationId = corrID;
    return p;
}

std::vector<std::string> corrIDs(const std::vector<DittoPayload>& v) {
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& p : v) {
        out.push_back(p.Headers.CorrelationId);
    }
    return out;
}

struct CacheTest : ::testing::Test {
    std::shared_ptr<logging::RecordingLogger> log = std::make_shared<logging::RecordingLogger>();
    propertiesCache cache{log};
};

TEST_F(CacheTest, QuickUpdatesAreCoalescedAndTheLastGetsThrough) {
    EXPECT_TRUE(cache.Push(props("A", "1")));
    EXPECT_FALSE(cache.Push(props("A", "2")));
    EXPECT_FALSE(cache.Push(props("A", "3")));
    EXPECT_EQ(log->Texts(LogLevel::Info), (std::vector<std::string>{"Caching properties, previous update on-going",
                                                                    "Overwriting obsolete properties"}));
    // Another feature is not held back by A's envelope in flight.
    EXPECT_TRUE(cache.Push(props("B", "b1")));

    auto acked = cache.Pop(ack("1"));
    ASSERT_TRUE(acked);
    EXPECT_EQ(acked->Headers.CorrelationId, "1");
    EXPECT_EQ(corrIDs(cache.Next()), std::vector<std::string>{"3"});
    EXPECT_TRUE(cache.Next().empty());
    // The ack of a correlation id in flight nowhere changes nothing.
    EXPECT_FALSE(cache.Pop(ack("2")));
    EXPECT_TRUE(log->Texts(LogLevel::Warn).back() == "No cache found for corrId '2'");
}

TEST_F(CacheTest, FailedPublicationIsSentAgainUnlessANewerOneWaits) {
    ASSERT_TRUE(cache.Push(props("A", "1")));
    EXPECT_TRUE(cache.PrepareRetryIfLatest(props("A", "1")));
    EXPECT_EQ(corrIDs(cache.Next()), std::vector<std::string>{"1"});

    // Now 1 is in flight again; a newer one waits; 1 fails: the newer one is sent, 1 is dropped.
    ASSERT_FALSE(cache.Push(props("A", "2")));
    EXPECT_TRUE(cache.PrepareRetryIfLatest(props("A", "1")));
    EXPECT_EQ(corrIDs(cache.Next()), std::vector<std::string>{"2"});
    // An envelope that is not the one in flight is not touched.
    EXPECT_FALSE(cache.PrepareRetryIfLatest(props("A", "1")));
    EXPECT_TRUE(cache.Next().empty());
}

TEST_F(CacheTest, BlockedFeatureGivesUpItsInFlightEnvelopeAfterElevenFlushes) {
    ASSERT_TRUE(cache.Push(props("A", "1")));
    ASSERT_FALSE(cache.Push(props("A", "2")));
    ASSERT_TRUE(cache.Push(props("B", "b1")));
    ASSERT_FALSE(cache.Push(props("B", "b2")));
    for (int i = 1; i <= kMaxBlockedFlushes; ++i) {
        if (i == 5) {
            // An acknowledgement of another feature does not reset A's count.
            ASSERT_TRUE(cache.Pop(ack("b1")));
        }
        auto sent = cache.Next();
        EXPECT_EQ(corrIDs(sent), i == 5 ? std::vector<std::string>{"b2"} : std::vector<std::string>{}) << i;
    }
    EXPECT_TRUE(log->Texts(LogLevel::Error).empty());
    EXPECT_EQ(log->Texts(LogLevel::Warn).back(),
              "Waiting for response of inFlight message. Inflight and cache filled for feature A. Buffer: gw:thing "
              "(CorrID: 2), Inflight: gw:thing (CorrID: 1), blockedCtn: 10");

    EXPECT_EQ(corrIDs(cache.Next()), std::vector<std::string>{"2"});
    EXPECT_EQ(log->Texts(LogLevel::Error),
              std::vector<std::string>{
                  "Pushing properties to feature is blocked - waiting for inflight message ack for too long"});
    // The given-up envelope's late acknowledgement finds nothing; the one sent instead is acknowledged normally.
    EXPECT_FALSE(cache.Pop(ack("1")));
    EXPECT_TRUE(cache.Pop(ack("2")));
}

TEST_F(CacheTest, ClearForgetsEnvelopesInFlight) {
    ASSERT_TRUE(cache.Push(props("A", "1")));
    ASSERT_FALSE(cache.Push(props("A", "2")));
    cache.Clear();
    EXPECT_TRUE(cache.Next().empty());
    EXPECT_TRUE(cache.Push(props("A", "3")));
}

}  // namespace
}  // namespace kelvane::mqttconnector
