#include "internal/uplinkservicething/uplink_service_thing.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/testing/console_capture.h"

namespace kelvane::uplinkservicething {
namespace {

struct Journal {
    std::mutex mu;
    std::vector<std::string> calls;
    void Add(std::string s) {
        std::lock_guard l(mu);
        calls.push_back(std::move(s));
    }
};

struct RecordingFeature : Feature {
    RecordingFeature(std::string n, Journal& j) : name(std::move(n)), journal(j) {}
    void OnStart() override { journal.Add(name + ".OnStart"); }
    void OnStop() override { journal.Add(name + ".OnStop"); }
    std::string name;
    Journal& journal;
};

TEST(UplinkServiceThing, EachTransitionOnceInListOrder) {
    Journal j;
    logging::ConsoleCapture log;
    auto thing = NewUplinkServiceThing(
        {std::make_shared<RecordingFeature>("uplink", j), std::make_shared<RecordingFeature>("tovrel", j)});
    thing->Stop();  // before any start: nothing
    thing->Start();
    thing->IsSynchronizationStarted(true);  // already started
    thing->IsSynchronizationStarted(false);
    thing->Stop();
    thing->Start();
    EXPECT_EQ(j.calls, (std::vector<std::string>{"uplink.OnStart", "tovrel.OnStart", "uplink.OnStop", "tovrel.OnStop",
                                                 "uplink.OnStart", "tovrel.OnStart"}));
    EXPECT_EQ(log.Count("Start"), 2);
    EXPECT_EQ(log.Count("Stop"), 1);
}

TEST(UplinkServiceThing, ConcurrentStartsRunTheFeaturesOnce) {
    Journal j;
    auto thing = NewUplinkServiceThing({std::make_shared<RecordingFeature>("f", j)});
    std::vector<std::thread> ts;
    ts.reserve(8);
    for (int i = 0; i < 8; ++i) {
        ts.emplace_back([&] { thing->Start(); });
    }
    for (auto& t : ts) {
        t.join();
    }
    EXPECT_EQ(j.calls, std::vector<std::string>{"f.OnStart"});
}

}  // namespace
}  // namespace kelvane::uplinkservicething
