#include "devicehealth/devicehealth.h"

#include <gtest/gtest.h>

#include <future>

#include "base/timetext.h"
#include "internal/uplinkservicething/testing/fake_connector.h"
#include "logging/testing/console_capture.h"

namespace kelvane::devicehealth {
namespace {

using uplinkservicething::testing::FakeConnector;
using uplinkservicething::testing::WaitUntil;

constexpr const char* kFull = "features/DeviceHealth:Onvif Uplink";
constexpr const char* kPing = "features/DeviceHealth:Onvif Uplink/properties/status/lastPing";

struct HeartbeatTest : ::testing::Test {
    std::shared_ptr<FakeConnector> mqtt = std::make_shared<FakeConnector>();
    std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
    SystemHealthIntegrationPtr hb = NewSystemHealthIntegration("Onvif Uplink", mqtt, {WithClock(clock)});

    // One tick of the default interval; returns the write it produced, or an empty path when none came.
    FakeConnector::GatewayWrite Tick() {
        EXPECT_TRUE(WaitUntil([&] { return clock->Waiters() > 0; }));
        const auto before = mqtt->GatewayWrites().size();
        clock->Advance(std::chrono::seconds(60));
        if (!WaitUntil([&] { return mqtt->GatewayWrites().size() > before; }, std::chrono::milliseconds(300))) {
            return {};
        }
        return mqtt->GatewayWrites().back();
    }
};

TEST_F(HeartbeatTest, FullFeatureUntilAcknowledgedThenPings) {
    EXPECT_EQ(Tick().path, "") << "nothing is written before Start";
    hb->Start();
    auto full = Tick();
    ASSERT_EQ(full.path, kFull);
    EXPECT_TRUE(full.withCallback);
    const std::string ping = "\"" + base::FormatRFC3339(clock->Now().Local()) + "\"";
    EXPECT_EQ(full.value, R"({"definition":["com.quorl.io.deviceHealth:DeviceHealth:1.2.0"],"properties":{"status":)"
                          R"({"state":"RUNNING","lastPing":)" +
                              ping + R"(,"updateInterval":60,"availableSensors":{}}}})");

    ASSERT_TRUE(mqtt->Ack(204));
    auto p = Tick();
    EXPECT_EQ(p.path, kPing);
    EXPECT_FALSE(p.withCallback);
    EXPECT_EQ(p.value, "\"" + base::FormatRFC3339(clock->Now().Local()) + "\"");
    EXPECT_EQ(Tick().path, kPing);

    // Stop ends the pings; a new Start announces the whole feature again.
    hb->Stop();
    EXPECT_EQ(Tick().path, "");
    hb->Start();
    EXPECT_EQ(Tick().path, kFull);
}

TEST_F(HeartbeatTest, OnlyListedStatusesAcknowledge) {
    struct Case {
        int status;
        const char* next;
    } cases[] = {{200, kPing}, {201, kPing}, {202, kPing}, {412, kPing}, {500, kFull}, {404, kFull}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        hb->Stop();
        hb->Start();
        ASSERT_EQ(Tick().path, kFull);
        ASSERT_TRUE(mqtt->Ack(c.status));
        EXPECT_EQ(Tick().path, c.next);
        while (mqtt->Ack(500)) {
        }
    }
}

TEST_F(HeartbeatTest, PublishingErrorsAreLoggedAndRepeated) {
    logging::ConsoleCapture log;
    mqtt->gatewayError = base::Error::New("GatewayID is empty");
    hb->Start();
    Tick();
    Tick();
    EXPECT_EQ(log.Count("error publishing system health feature: GatewayID is empty"), 2);
    mqtt->gatewayError = {};
    Tick();
    ASSERT_TRUE(mqtt->Ack(200));
    mqtt->gatewayError = base::Error::New("GatewayID is empty");
    Tick();
    EXPECT_TRUE(log.Has("error sending last ping: GatewayID is empty"));
}

// A transport whose second gateway write blocks until released, as a connector does while its queue is full.
struct BlockingTransport : mqttconnector::MQTTTransport {
    base::Error PublishGateway(const std::string&, const std::string&, const std::string&) override { return {}; }
    base::Error PublishGatewayWithCallback(const std::string&, const std::string&, const std::string&,
                                           std::function<void(int)> cb) override {
        if (++calls == 1) {
            first = std::move(cb);
            return {};
        }
        blocked = true;
        release.Recv();
        return {};
    }
    std::atomic<int> calls{0};
    std::atomic<bool> blocked{false};
    std::function<void(int)> first;
    base::Chan<bool> release{0};
};

TEST(Heartbeat, AcknowledgementNeverWaitsForTheLoop) {
    auto transport = std::make_shared<BlockingTransport>();
    auto clock = std::make_shared<base::FakeClock>();
    auto hb = NewSystemHealthIntegration("Onvif Uplink", transport, {WithClock(clock)});
    hb->Start();
    ASSERT_TRUE(WaitUntil([&] { return clock->Waiters() > 0; }));
    clock->Advance(std::chrono::seconds(60));
    ASSERT_TRUE(WaitUntil([&] { return transport->calls.load() == 1; }));
    clock->Advance(std::chrono::seconds(60));
    ASSERT_TRUE(WaitUntil([&] { return transport->blocked.load(); }));

    // The loop is inside a write now; the acknowledgement of the first one must still return at once.
    auto acked = std::async(std::launch::async, [&] { transport->first(204); });
    EXPECT_EQ(acked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    transport->release.Close();
    acked.wait();
}

}  // namespace
}  // namespace kelvane::devicehealth
