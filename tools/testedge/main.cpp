// testedge: the edge agent and a small twin on a real MQTT broker, for tests and demos (see README.md beside
// this file).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "internal/mqttclient/testing/mosquitto.h"
#include "logging/logger.h"
#include "tools/testedge/test_edge.h"

namespace {

constexpr const char* kUsage =
    "usage: testedge [--mqtt 127.0.0.1:PORT] [--control 127.0.0.1:PORT] [--device-id NS:GATEWAY] [--tenant ID]\n"
    "                [--policy ID] [--thing NAME] [--script FILE] [--status true|false] [--no-retain-status]\n"
    "Without --mqtt it starts a mosquitto of its own on a free loopback port.\n";

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "testedge: %s\n%s", why.c_str(), kUsage);
    std::exit(2);
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "testedge: %s\n", why.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    kelvane::testedge::Config cfg;
    std::string mqtt, control = "127.0.0.1:0", script, status;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--no-retain-status") {
            cfg.retainStatus = false;
            continue;
        }
        if (i + 1 >= argc) {
            usage("missing value for " + arg);
        }
        std::string value = argv[++i];
        if (arg == "--mqtt") {
            mqtt = value;
        } else if (arg == "--control") {
            control = value;
        } else if (arg == "--device-id") {
            cfg.deviceID = value;
        } else if (arg == "--tenant") {
            cfg.tenantID = value;
        } else if (arg == "--policy") {
            cfg.policyID = value;
        } else if (arg == "--thing") {
            cfg.thingName = value;
        } else if (arg == "--script") {
            script = value;
        } else if (arg == "--status") {
            if (value != "true" && value != "false") {
                usage("--status wants true or false");
            }
            status = value;
        } else {
            usage("unknown option " + arg);
        }
    }
    if (!mqtt.empty() && mqtt.rfind("127.0.0.1:", 0) != 0) {
        usage("--mqtt must be a loopback address 127.0.0.1:PORT");
    }

    // Standard output carries only the ready line; the log goes to standard error.
    kelvane::logging::SetTargetConsole([](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    });

    // Block the stop signals before any task starts, so that only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<kelvane::mqtttest::Mosquitto> ownBroker;
    if (mqtt.empty()) {
        auto m = kelvane::mqtttest::Mosquitto::Start();
        if (!m.ok()) {
            fail(m.error().Text());
        }
        ownBroker = std::move(*m);
        mqtt = ownBroker->Address();
    }
    cfg.brokerURL = "tcp://" + mqtt;
    auto edge = kelvane::testedge::TestEdge::Start(cfg);
    if (!edge.ok()) {
        fail(edge.error().Text());
    }
    if (auto err = (*edge)->ServeControl(control)) {
        fail("control: " + err.Text());
    }
    if (!script.empty()) {
        std::ifstream in(script);
        if (!in) {
            fail("cannot read " + script);
        }
        std::string line;
        for (int n = 1; std::getline(in, line); ++n) {
            if (line.empty() || line[0] == '#') {
                continue;
            }
            auto res = (*edge)->Execute(line);
            if (!res.ok()) {
                fail(script + ":" + std::to_string(n) + ": " + res.error().Text());
            }
        }
    }
    if (!status.empty()) {
        if (auto res = (*edge)->Execute("status " + status); !res.ok()) {
            fail(res.error().Text());
        }
    }
    std::printf("ready mqtt=%s control=%s\n", mqtt.c_str(), (*edge)->ControlAddress().c_str());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stopSignals, &sig);
    std::fprintf(stderr, "testedge: stopping (signal %d)\n", sig);
    (*edge)->Close();
    return 0;
}
