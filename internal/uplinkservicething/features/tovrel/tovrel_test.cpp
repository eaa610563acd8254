#include "internal/uplinkservicething/features/tovrel/tovrel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "internal/uplinkservicething/testing/fake_connector.h"
#include "logging/testing/console_capture.h"

namespace kelvane::tovrel {
namespace {

using uplinkservicething::testing::FakeConnector;
using uplinkservicething::testing::WaitUntil;

struct Reply {
    int status = 0;
    std::string body;
};

struct Replies {
    std::mutex mu;
    std::vector<Reply> got;
    mqttconnector::ResponseFunc Func() {
        return [this](int status, const std::string& body) {
            std::lock_guard l(mu);
            got.push_back({status, body});
        };
    }
    std::vector<Reply> All() {
        std::lock_guard l(mu);
        return got;
    }
};

struct TovrelTest : ::testing::Test {
    std::shared_ptr<FakeConnector> mqtt = std::make_shared<FakeConnector>();
    std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
    std::mutex mu;
    std::vector<bool> started;
    TovrelFeaturePtr feature;

    void SetUp() override {
        feature = NewFeatureTovrel(mqtt, {WithClock(clock), WithReevaluationDelay(std::chrono::seconds(20))});
        feature->SetIsSynchronizationStartedCallback([this](bool on) {
            std::lock_guard l(mu);
            started.push_back(on);
        });
    }
    std::vector<bool> Started() {
        std::lock_guard l(mu);
        return started;
    }
    void Answer(int status, const std::string& body) {
        mqtt->SetGetAnswer([status, body] { return base::Result<mqttconnector::GetResponse>({body, status}); });
    }
    std::vector<std::string> Props() {
        std::vector<std::string> out;
        for (const auto& p : mqtt->Publications()) {
            EXPECT_EQ(p.featureID, "Tovrel");
            out.push_back(p.json);
        }
        return out;
    }
    // Lets the re-evaluation timer fire and waits for the repeated read.
    void NextEvaluation(std::size_t getsBefore) {
        ASSERT_TRUE(WaitUntil([&] { return clock->Waiters() > 0; }));
        clock->Advance(std::chrono::seconds(20));
        ASSERT_TRUE(WaitUntil([&] { return mqtt->Gets() > getsBefore; }));
    }
};

TEST_F(TovrelTest, ConnectsOnceBuiltAndStartsWhenTheTwinSaysSo) {
    EXPECT_EQ(mqtt->connects.load(), 1);
    struct Case {
        int status;
        std::string body;
        bool ready;
        std::string published;
    } cases[] = {
        {200, R"({"status":{"databaseRevision":{"syncSignalRevision":7}}})", true,
         R"({"status":{"databaseRevision":{"syncSignalRevision":8}}})"},
        {404, R"({"status":404,"error":"things:feature.notfound"})", true,
         R"({"status":{"databaseRevision":{"syncSignalRevision":0}}})"},
        {200, R"({"status":"bad"})", false, ""},
        {500, R"({"error":"x"})", false, ""},
        {404, R"({"error":"things:policy.notfound"})", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        mqtt = std::make_shared<FakeConnector>();
        SetUp();
        Answer(c.status, c.body);
        mqtt->SetConnected(true);
        if (c.ready) {
            EXPECT_EQ(mqtt->Enables(), (std::vector<std::pair<std::string, bool>>{{"", true}}));
            EXPECT_EQ(Started(), std::vector<bool>{true});
            EXPECT_EQ(Props(), std::vector<std::string>{c.published});
            mqtt->SetConnected(true);
            EXPECT_EQ(mqtt->Gets(), 1u) << "an started synchronisation is not evaluated again";
        } else {
            EXPECT_TRUE(mqtt->Enables().empty());
            EXPECT_TRUE(Started().empty());
            EXPECT_TRUE(Props().empty());
        }
        started.clear();
    }
}

TEST_F(TovrelTest, NewThingWaitsForTheStartMessageAndRechecksMeanwhile) {
    logging::ConsoleCapture log;
    Answer(404, R"({"status":404,"error":"things:thing.notfound"})");
    mqtt->SetConnected(true);
    EXPECT_TRUE(log.Has("Initial synchronization is considered to be not completed"));
    NextEvaluation(1);
    NextEvaluation(2);
    EXPECT_TRUE(Started().empty());

    Replies r;
    mqtt->Message("Tovrel", "startSynchronization", R"({"things":[{"thingId":"ns:gw:OnvifUplinkService"}]})", r.Func());
    ASSERT_TRUE(WaitUntil([&] { return r.All().size() == 1; }));
    EXPECT_EQ(r.All()[0].status, 200);
    EXPECT_EQ(r.All()[0].body, R"({"status":200,"message":"","error":""})");
    EXPECT_EQ(Started(), std::vector<bool>{true});
    EXPECT_EQ(Props(), std::vector<std::string>{R"({"status":{"databaseRevision":{"syncSignalRevision":0}}})"});

    // The pending evaluation now finds synchronisation started and ends the chain.
    ASSERT_TRUE(WaitUntil([&] { return clock->Waiters() > 0; }));
    clock->Advance(std::chrono::seconds(20));
    ASSERT_TRUE(log.WaitFor("Synchronization already started - skip sync state evaluation"));
    EXPECT_EQ(mqtt->Gets(), 3u);
    EXPECT_TRUE(WaitUntil([&] { return clock->Waiters() == 0; }));

    // A lost connection clears the state without calling back; the next connection evaluates again.
    mqtt->SetConnected(false);
    EXPECT_EQ(Started(), std::vector<bool>{true});
    Answer(200, R"({"status":{"databaseRevision":{"syncSignalRevision":0}}})");
    mqtt->SetConnected(true);
    EXPECT_EQ(mqtt->Gets(), 4u);
    EXPECT_EQ(Props().back(), R"({"status":{"databaseRevision":{"syncSignalRevision":1}}})");
}

TEST_F(TovrelTest, SynchronisationMessagesAreCheckedAndAnswered) {
    struct Case {
        std::string subject;
        std::string payload;
        int status;
        std::string message;
        std::vector<bool> started;
    } cases[] = {
        {"startSynchronization", R"({"things":[{"thingId":"a"},{"thingId":"b"}]})", 400, "One thingID is expected", {}},
        {"startSynchronization", R"({"things":[]})", 400, "One thingID is expected", {}},
        {"startSynchronization", R"({"things":[{"thingId":"ns:gw:other"}]})", 400, "Another thingID is expected", {}},
        {"stopSynchronization", R"({"things":[{"thingId":"ns:gw:OnvifUplinkService"}]})", 200, "", {false}},
        {"startSynchronization", R"({"things":[{"thingId":""}]})", 200, "", {true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        started.clear();
        Replies r;
        const auto propsBefore = Props().size();
        mqtt->Message("Tovrel", c.subject, c.payload, r.Func());
        ASSERT_TRUE(WaitUntil([&] { return r.All().size() == 1; }));
        EXPECT_EQ(r.All()[0].status, c.status);
        EXPECT_EQ(r.All()[0].body, base::Sprintf(R"({"status":%d,"message":"%s","error":""})", c.status, c.message));
        EXPECT_EQ(Started(), c.started);
        EXPECT_EQ(Props().size(), propsBefore + (c.started == std::vector<bool>{true} ? 1 : 0));
    }

    Replies bad;
    mqtt->Message("Tovrel", "startSynchronization", "[1]", bad.Func());
    ASSERT_TRUE(WaitUntil([&] { return bad.All().size() == 1; }));
    EXPECT_EQ(bad.All()[0].status, 400);
    EXPECT_NE(bad.All()[0].body.find("cannot unmarshal"), std::string::npos) << bad.All()[0].body;
}

TEST_F(TovrelTest, AFourthWaitingMessageIsRefusedWith429AndOtherSubjectsGetNoAnswer) {
    // The first message's callback holds the event loop, so the next three wait in the inbox.
    base::Chan<bool> release{0};
    std::atomic<bool> inCallback{false};
    feature->SetIsSynchronizationStartedCallback([&](bool) {
        inCallback = true;
        release.Recv();
    });
    const std::string payload = R"({"things":[{"thingId":""}]})";
    Replies first, queued, refused, other;
    mqtt->Message("Tovrel", "startSynchronization", payload, first.Func());
    ASSERT_TRUE(WaitUntil([&] { return inCallback.load(); }));
    mqtt->Message("Tovrel", "somethingElse", payload, other.Func());
    mqtt->Message("Tovrel", "stopSynchronization", payload, queued.Func());
    mqtt->Message("Tovrel", "stopSynchronization", payload, queued.Func());
    mqtt->Message("Tovrel", "startSynchronization", payload, refused.Func());
    ASSERT_EQ(refused.All().size(), 1u) << "answered at once, on the caller's task";
    EXPECT_EQ(refused.All()[0].status, 429);
    EXPECT_EQ(refused.All()[0].body,
              R"({"status":429,"message":"Message cannot be accepted. Tovrel message queue is full.","error":""})");
    release.Close();
    ASSERT_TRUE(WaitUntil([&] { return queued.All().size() == 2; }));
    EXPECT_EQ(first.All().size(), 1u);
    EXPECT_TRUE(other.All().empty());
}

TEST_F(TovrelTest, DefinitionMismatchSetsTheExpectedOne) {
    mqtt->Definition("Tovrel", {"com.quorlsecurity:Tovrel:1.0.0", "more"});
    EXPECT_TRUE(mqtt->definitions.empty());
    mqtt->Definition("Tovrel", {"com.quorlsecurity:Tovrel:0.9.0"});
    ASSERT_EQ(mqtt->definitions.size(), 1u);
    EXPECT_EQ(mqtt->definitions[0].second, std::vector<std::string>{"com.quorlsecurity:Tovrel:1.0.0"});
    EXPECT_TRUE(Props().empty());
}

}  // namespace
}  // namespace kelvane::tovrel
