// Memory and speed of inbound dispatch under a flood (see run.sh). Prints "name: value" lines.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/uuid.h"
#include "internal/mqttclient/mqtt_client.h"
#include "internal/mqttconnector/mqtt_edge_connector.h"
#include "logging/logger.h"
#include "tools/testedge/testing/edge_process.h"

namespace {

using namespace kelvane;
using namespace std::chrono_literals;

// A /proc/self/status field in KiB ("VmRSS", "VmHWM").
long statusKiB(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return 0;
}

template <typename F>
bool waitFor(F pred, std::chrono::seconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        base::Sleep(5ms);
    }
    return true;
}

int fail(const std::string& what) {
    std::fprintf(stderr, "mqtt bench: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int messages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    logging::SetLogLevel({logging::LogLevel::Error});
    auto env = edgetest::EdgeEnvironment::Start({"--status", "true"}, "max_queued_messages 100000\n");
    if (!env) {
        return fail(env.error().Text());
    }
    auto client = mqttclient::NewMqttClientWrapper(env->broker->URL(), base::NewUUID());
    auto connector = mqttconnector::NewMqttEdgeConnector(client, {"OnvifUplinkService", "quorl-ous"},
                                                         logging::NewLogger("MqttConnector"));
    std::atomic<int> changes{0};
    std::atomic<bool> sawFinal{false};
    connector->Subscribe("Halvorn", nullptr,
                         [&](const std::string&, const std::string&, const std::string&, const std::string& value) {
                             ++changes;
                             if (value.find("\"final\"") != std::string::npos) {
                                 sawFinal = true;
                             }
                         });
    connector->Connect();
    if (!waitFor([&] { return connector->ConnectionState(); }, 30s) ||
        !env->edge->WaitReceived(1, 30000ms, "event/tenant-1/kelvane.test:gateway").ok()) {
        return fail("the connector did not connect");
    }

    std::string filler(1000, 'x');
    std::string change =
        R"({"topic":"kelvane.test/gateway:OnvifUplinkService/things/twin/events/modified","headers":{},)"
        R"("path":"/features/Halvorn/desiredProperties","value":{"configuration":{"filler":")" +
        filler + R"("}},"revision":1})";
    long rssBefore = statusKiB("VmRSS");
    auto start = std::chrono::steady_clock::now();
    auto flood = env->edge->Command("flood " + std::to_string(messages) +
                                    " command//kelvane.test:gateway/req/f/modified " + change);
    if (!flood) {
        return fail("flood: " + flood.error().Text());
    }
    if (!env->edge->Command(R"(desired Halvorn / {"configuration":{"final":true}})") ||
        !waitFor([&] { return sawFinal.load(); }, 120s)) {
        return fail("the last change did not arrive");
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long rssPeak = statusKiB("VmHWM");
    long rssAfter = statusKiB("VmRSS");
    connector->Disconnect();

    std::printf("flood_messages: %d\n", messages);
    std::printf("flood_dispatched: %d\n", changes.load() - 1);
    std::printf("flood_seconds: %.3f\n", seconds);
    std::printf("flood_rss_mib: %.1f\n", static_cast<double>(rssPeak) / 1024.0);
    std::printf("flood_rss_growth_mib: %.1f\n", static_cast<double>(std::max(0L, rssAfter - rssBefore)) / 1024.0);
    std::fflush(stdout);
    return 0;
}
