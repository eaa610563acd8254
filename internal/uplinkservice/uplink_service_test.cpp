#include "internal/uplinkservice/uplink_service.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/uplinkservicething/testing/fake_connector.h"
#include "logging/testing/console_capture.h"

namespace kelvane::uplinkservice {
namespace {

using uplinkservicething::testing::FakeConnector;
using uplinkservicething::testing::WaitUntil;

struct Journal {
    std::mutex mu;
    std::vector<std::string> calls;
    void Add(std::string s) {
        std::lock_guard l(mu);
        calls.push_back(std::move(s));
    }
    std::vector<std::string> Take() {
        std::lock_guard l(mu);
        return std::exchange(calls, {});
    }
};

struct FakeConnection : UplinkConnection {
    FakeConnection(std::string i, Journal& j) : id(std::move(i)), journal(j) {}
    base::Error Connect() override {
        journal.Add("connect " + id);
        return {};
    }
    void Disconnect() override { journal.Add("disconnect " + id); }
    base::Error Update(const model::UplinkConnection& cfg) override {
        journal.Add("update " + id + " " + cfg.RemoteAddress);
        return {};
    }
    std::string id;
    Journal& journal;
};

struct FakeFeature : uplinkfeature::UplinkFeatureWithDiagnosticsConsumer {
    void OnDesiredStateChanged(uplinkfeature::DesiredStateCallback c) override { cb = std::move(c); }
    void ConnectionConfigChanged(const std::string& id, const std::optional<model::UplinkConnection>& cfg) override {
        journal.Add("config " + id + (cfg ? " " + cfg->RemoteAddress : " none"));
    }
    void ConnectionCountChanged(const std::string&, const std::map<std::string, int>&) override {}
    void ConnectionStatusChanged(const std::string&, const std::optional<model::Connection>&) override {}
    uplinkfeature::DesiredStateCallback cb;
    Journal& journal;
    explicit FakeFeature(Journal& j) : journal(j) {}
};

struct FakeThing : uplinkservicething::Thing {
    explicit FakeThing(Journal& j) : journal(j) {}
    void Start() override { journal.Add("thing start"); }
    void Stop() override { journal.Add("thing stop"); }
    Journal& journal;
};

model::UplinkConnection uplink(const std::string& addr, bool enabled = true) {
    model::UplinkConnection c;
    c.Enabled = enabled;
    c.RemoteAddress = addr;
    return c;
}

model::DesiredProperties desired(std::map<std::string, model::UplinkConnection> m) { return {std::move(m)}; }

struct UplinkServiceTest : ::testing::Test {
    Journal j;
    std::shared_ptr<FakeConnector> mqtt = std::make_shared<FakeConnector>();
    std::shared_ptr<FakeFeature> feature = std::make_shared<FakeFeature>(j);
    std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();

    UplinkServicePtr Make(std::shared_ptr<mqttconnector::MQTTStateConnector> conn, const model::UplinkConnection* def) {
        auto svc =
            NewUplinkService(std::move(conn), feature, def, nullptr, std::make_shared<FakeThing>(j),
                             {WithConnectionFactory([this](const std::string& id, const model::UplinkConnection&) {
                                  return base::Result<UplinkConnectionPtr>(std::make_shared<FakeConnection>(id, j));
                              }),
                              WithHeartbeatOptions({devicehealth::WithClock(clock)})});
        EXPECT_TRUE(svc.ok());
        return *svc;
    }
};

TEST_F(UplinkServiceTest, WithoutConnectorTheDefaultUplinkRunsAtOnce) {
    auto def = uplink("https://default");
    auto svc = Make(nullptr, &def);
    EXPECT_EQ(svc->ConnectionIDs(), std::vector<std::string>{"default"});
    svc->Start();
    svc->Stop();
    EXPECT_EQ(j.Take(), (std::vector<std::string>{"connect default", "disconnect default"}));

    auto disabled = model::DefaultUplinkConnection();
    EXPECT_TRUE(Make(nullptr, &disabled)->ConnectionIDs().empty());
}

TEST_F(UplinkServiceTest, UplinksRunOnlyWhileTheCloudConnectionIsUp) {
    logging::ConsoleCapture log;
    auto svc = Make(mqtt, nullptr);
    svc->Start();
    feature->cb(desired({{"a", uplink("https://a")}, {"b", uplink("https://b", false)}}));
    EXPECT_EQ(log.Count("Not yet connected. Do not start connections now"), 2);
    EXPECT_EQ(j.Take(), (std::vector<std::string>{"config a https://a", "config b https://b"}));

    mqtt->SetConnected(true);
    EXPECT_EQ(j.Take(), (std::vector<std::string>{"thing start", "connect a", "connect b"}));
    mqtt->SetConnected(true);
    EXPECT_TRUE(log.Has("Mqtt connection state did not change. Is connected: true"));
    EXPECT_TRUE(j.Take().empty());

    // The heartbeat was started with the connection: its first tick writes the whole feature.
    ASSERT_TRUE(WaitUntil([&] { return clock->Waiters() > 0; }));
    clock->Advance(std::chrono::seconds(60));
    ASSERT_TRUE(WaitUntil([&] { return !mqtt->GatewayWrites().empty(); }));
    EXPECT_EQ(mqtt->GatewayWrites()[0].path, "features/DeviceHealth:Onvif Uplink");

    // A new uplink while connected is connected at once; an update goes to the connection; a missing id is cut.
    feature->cb(desired({{"a", uplink("https://a2")}, {"c", uplink("https://c")}}));
    auto calls = j.Take();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"config a https://a2", "config b none", "config c https://c",
                                               "connect c", "disconnect b", "update a https://a2"}));
    EXPECT_EQ(svc->ConnectionIDs(), (std::vector<std::string>{"a", "c"}));

    mqtt->SetConnected(false);
    EXPECT_EQ(j.Take(), (std::vector<std::string>{"thing stop", "disconnect a", "disconnect c"}));
    svc->Stop();
    EXPECT_TRUE(log.Has("Already disconnected - ignore disconnect request"));
    EXPECT_TRUE(j.Take().empty());
}

TEST_F(UplinkServiceTest, UpdatesReachExistingUplinksWhileDisconnected) {
    auto svc = Make(mqtt, nullptr);
    svc->Start();
    feature->cb(desired({{"a", uplink("https://a")}}));
    feature->cb(desired({{"a", uplink("https://a2")}}));
    EXPECT_EQ(j.Take(), (std::vector<std::string>{"config a https://a", "update a https://a2", "config a https://a2"}));
}

TEST_F(UplinkServiceTest, AConnectionAlreadyUpAtStartStartsEverythingOnce) {
    auto svc = Make(mqtt, nullptr);
    feature->cb(desired({{"a", uplink("https://a")}}));
    j.Take();
    mqtt->SetStateOnly(true);
    svc->Start();
    EXPECT_EQ(j.Take(), (std::vector<std::string>{"thing start", "connect a"}));
    mqtt->SetConnected(true);  // the connector's late report of the same state
    EXPECT_TRUE(j.Take().empty());
}

TEST_F(UplinkServiceTest, AfterStopAReconnectStartsNothing) {
    auto svc = Make(mqtt, nullptr);
    svc->Start();
    feature->cb(desired({{"a", uplink("https://a")}}));
    mqtt->SetConnected(true);
    mqtt->SetConnected(false);
    j.Take();
    svc->Stop();
    mqtt->SetConnected(true);  // the edge connection comes back while the process is ending
    EXPECT_TRUE(j.Take().empty());
}

}  // namespace
}  // namespace kelvane::uplinkservice
