#include "internal/uplinkservicething/features/uplinkfeature/uplink_feature.h"

#include <gtest/gtest.h>

#include "internal/uplinkservicething/testing/fake_connector.h"
#include "logging/testing/console_capture.h"

namespace kelvane::uplinkfeature {
namespace {

using uplinkservicething::testing::FakeConnector;

struct UplinkFeatureTest : ::testing::Test {
    std::shared_ptr<FakeConnector> mqtt = std::make_shared<FakeConnector>();
    UplinkFeatureImplPtr feature = NewUplinkFeature(mqtt);

    std::vector<std::string> docs() {
        std::vector<std::string> out;
        for (const auto& p : mqtt->Publications()) {
            EXPECT_EQ(p.featureID, "Halvorn");
            out.push_back(p.json);
        }
        return out;
    }
};

model::Connection connected(const std::string& url) { return model::NewConnectionPropertiesConnected(url); }

TEST_F(UplinkFeatureTest, DefinitionIsCheckedByItsFirstElement) {
    struct Case {
        std::vector<std::string> definition;
        bool match;
    } cases[] = {
        {{"com.quorlsecurity:Halvorn:1.0.0"}, true},
        {{"com.quorlsecurity:Halvorn:1.0.0", "other:thing:2.0.0"}, true},
        {{"com.quorlsecurity:Halvorn:2.0.0"}, false},
        {{"other:x:1.0.0", "com.quorlsecurity:Halvorn:1.0.0"}, false},
        {{}, false},
    };
    feature->OnStart();
    feature->ConnectionStatusChanged("a", connected("https://b/1"));
    for (const auto& c : cases) {
        mqtt->definitions.clear();
        const auto before = docs().size();
        mqtt->Definition("Halvorn", c.definition);
        if (c.match) {
            EXPECT_TRUE(mqtt->definitions.empty());
            EXPECT_EQ(docs().size(), before + 1) << "a matching definition publishes the properties";
        } else {
            ASSERT_EQ(mqtt->definitions.size(), 1u);
            EXPECT_EQ(mqtt->definitions[0].first, "Halvorn");
            EXPECT_EQ(mqtt->definitions[0].second, std::vector<std::string>{"com.quorlsecurity:Halvorn:1.0.0"});
            EXPECT_EQ(docs().size(), before);
        }
    }
}

TEST_F(UplinkFeatureTest, ReportsBeforeStartAreKeptAndPublishedInOneDocument) {
    logging::ConsoleCapture log;
    feature->ConnectionConfigChanged("b", model::DefaultUplinkConnection());
    feature->ConnectionStatusChanged("b", model::NewConnectionPropertiesDisconnected());
    feature->ConnectionCountChanged("a", {{"kxm", 2}});
    EXPECT_TRUE(docs().empty());
    EXPECT_EQ(log.Count("Feature stopped, skipping properties update"), 3);

    feature->OnStart();
    ASSERT_EQ(docs().size(), 1u);
    EXPECT_EQ(docs()[0], R"({"configuration":{"b":{"enabled":false,"remoteAddress":"","trustedCAs":null,)"
                         R"("access":{"realm":"","rules":null}}},)"
                         R"("status":{"a":{"state":"","connectionCount":{"kxm":2},"errorCode":"","errorMessage":""},)"
                         R"("b":{"state":"DISCONNECTED","errorCode":"","errorMessage":""}}})");
}

TEST_F(UplinkFeatureTest, OnlyChangesArePublished) {
    feature->OnStart();
    feature->ConnectionStatusChanged("a", connected("https://b/1"));
    feature->ConnectionCountChanged("a", {{"kxm", 1}});
    feature->ConnectionCountChanged("a", {{"kxm", 1}});               // same counts
    feature->ConnectionStatusChanged("a", connected("https://b/1"));  // same status, counts carried over
    EXPECT_EQ(docs().size(), 2u);
    EXPECT_NE(docs().back().find(R"("connectionCount":{"kxm":1})"), std::string::npos);

    feature->ConnectionCountChanged("a", {{"kxm", 2}});
    feature->ConnectionStatusChanged("a", model::NewConnectionPropertiesDisconnected());
    ASSERT_EQ(docs().size(), 4u);
    EXPECT_NE(docs().back().find(R"("state":"DISCONNECTED","connectionCount":{"kxm":2})"), std::string::npos)
        << docs().back();

    auto cfg = model::DefaultUplinkConnection();
    feature->ConnectionConfigChanged("a", cfg);
    feature->ConnectionConfigChanged("a", cfg);
    EXPECT_EQ(docs().size(), 5u);
}

TEST_F(UplinkFeatureTest, RemovedUplinkLeavesTheDocumentAndAnEmptyDocumentIsNotSent) {
    logging::ConsoleCapture log;
    feature->OnStart();
    feature->ConnectionConfigChanged("a", model::DefaultUplinkConnection());
    feature->ConnectionConfigChanged("b", model::DefaultUplinkConnection());
    feature->ConnectionConfigChanged("a", std::nullopt);
    ASSERT_EQ(docs().size(), 3u);
    EXPECT_EQ(docs().back().find(R"("a")"), std::string::npos);
    EXPECT_NE(docs().back().find(R"("b")"), std::string::npos);
    feature->ConnectionConfigChanged("b", std::nullopt);
    EXPECT_EQ(docs().size(), 3u);
    feature->ConnectionStatusChanged("b", std::nullopt);
    EXPECT_TRUE(log.Has("Unexpected empty status change"));
    EXPECT_EQ(docs().size(), 3u);
}

TEST_F(UplinkFeatureTest, StopForgetsRecordsAndPublishingErrorsKeepThem) {
    feature->OnStart();
    mqtt->setPropertiesError = base::Error::New("gatewayThingID unknown");
    logging::ConsoleCapture log;
    feature->ConnectionStatusChanged("a", connected("https://b/1"));
    EXPECT_TRUE(log.Has("Error on setting properties: gatewayThingID unknown"));
    mqtt->setPropertiesError = {};
    feature->OnStart();
    EXPECT_NE(docs().back().find("https://b/1"), std::string::npos) << "the record stayed after the failure";

    feature->OnStop();
    const auto n = docs().size();
    feature->OnStart();
    EXPECT_EQ(docs().size(), n) << "nothing left to publish after a stop";
}

TEST_F(UplinkFeatureTest, DesiredPropertiesReachTheServiceOnlyWhenTheyChange) {
    std::vector<model::DesiredProperties> got;
    feature->OnDesiredStateChanged([&](const model::DesiredProperties& d) { got.push_back(d); });
    const std::string one = R"({"enabled":true,"remoteAddress":"https://broker:443"})";

    mqtt->Desired("Halvorn", "modified", "configuration/u1", one);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].UplinkConnections.count("u1"), 1u);
    EXPECT_TRUE(got[0].UplinkConnections["u1"].Enabled);
    EXPECT_EQ(got[0].UplinkConnections["u1"].RemoteAddress, "https://broker:443");

    logging::ConsoleCapture log;
    mqtt->Desired("Halvorn", "modified", "configuration/u1", one);
    EXPECT_EQ(got.size(), 1u);
    EXPECT_TRUE(log.Has("DesiredProperties have not changed - skipping forwarding to subscribers"));

    mqtt->Desired("Halvorn", "merged", "configuration/u1", one);
    EXPECT_TRUE(log.Has("Failed to update desired properties. merge not implemented"));
    mqtt->Desired("Halvorn", "modified", "configuration/u1", R"({"enabled":"yes"})");
    EXPECT_TRUE(log.Has("Failed to unmarshal desired properties updates."));
    mqtt->Desired("Tovrel", "modified", "", "{}", "Halvorn");
    EXPECT_TRUE(log.Has("Received desiredProperties for feature 'Tovrel'"));
    EXPECT_EQ(got.size(), 1u);

    // The refused changes left the last good document: a second uplink is added to it.
    mqtt->Desired("Halvorn", "created", "configuration/u2", R"({"enabled":false})");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].UplinkConnections.size(), 2u);
    mqtt->Desired("Halvorn", "deleted", "configuration/u1", "");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].UplinkConnections.count("u1"), 0u);

    // A stop forgets the document, so the same delivery is forwarded again.
    feature->OnStop();
    feature->OnStart();
    mqtt->Desired("Halvorn", "deleted", "configuration/u1", "");
    EXPECT_EQ(got.size(), 4u);
}

TEST(UplinkFeatureWithoutConnector, KeepsRecordsSilently) {
    logging::ConsoleCapture log;
    auto f = NewUplinkFeature(nullptr);
    EXPECT_TRUE(log.Has("Create UplinkFeature without mqtt config channel"));
    f->OnStart();
    f->ConnectionStatusChanged("a", connected("https://b/1"));
    EXPECT_FALSE(log.Has("skipping properties update"));
}

}  // namespace
}  // namespace kelvane::uplinkfeature
