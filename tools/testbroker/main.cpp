// testbroker: a video broker peer for tests and demos (see README.md beside this file).

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/testbroker/load.h"
#include "tools/testbroker/stop_signal.h"
#include "tools/testbroker/test_broker.h"

namespace {

using kelvane::testbroker::Config;

constexpr const char* kUsage =
    "usage: testbroker --listen HOST:PORT --front HOST:PORT --client-url URL [--tls-cert FILE --tls-key FILE]\n"
    "                  [--client-ca FILE] [--token TOKEN] [--ping SECONDS] [--tcp-front NAME=HOST:PORT]...\n"
    "                  [--misbehave status200|no-client-url|silent|silent-after-upgrade|drop-after=SECONDS]\n"
    "                  [--load-streams N --load-requests M --load-path PATH]\n";

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "testbroker: %s\n%s", why.c_str(), kUsage);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    Config cfg;
    std::string certFile, keyFile, clientCA;
    bool haveListen = false, haveFront = false, haveURL = false;
    kelvane::testbroker::LoadConfig load;
    bool loadMode = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            usage("missing value for " + arg);
        }
        std::string value = argv[++i];
        if (arg == "--listen") {
            cfg.listen = value;
            haveListen = true;
        } else if (arg == "--front") {
            cfg.front = value;
            haveFront = true;
        } else if (arg == "--client-url") {
            cfg.clientURL = value;
            haveURL = true;
        } else if (arg == "--tls-cert") {
            certFile = value;
        } else if (arg == "--tls-key") {
            keyFile = value;
        } else if (arg == "--client-ca") {
            clientCA = value;
        } else if (arg == "--token") {
            cfg.token = value;
        } else if (arg == "--ping") {
            char* end = nullptr;
            double secs = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || secs <= 0) {
                usage("invalid --ping " + value);
            }
            cfg.pingInterval = std::chrono::duration_cast<kelvane::base::Duration>(std::chrono::duration<double>(secs));
        } else if (arg == "--tcp-front") {
            auto eq = value.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
                usage("--tcp-front wants NAME=HOST:PORT, got " + value);
            }
            cfg.tcpFronts.emplace_back(value.substr(0, eq), value.substr(eq + 1));
        } else if (arg == "--load-streams" || arg == "--load-requests") {
            char* end = nullptr;
            long n = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || n <= 0 || n > 1000000000) {
                usage(std::string("invalid ").append(arg).append(" ").append(value));
            }
            (arg == "--load-streams" ? load.streams : load.requests) = static_cast<int>(n);
            loadMode = true;
        } else if (arg == "--load-path") {
            load.path = value;
            loadMode = true;
        } else if (arg == "--misbehave") {
            if (auto err = kelvane::testbroker::ParseMisbehaviour(value, cfg)) {
                usage(err.Text());
            }
        } else {
            usage("unknown option " + arg);
        }
    }
    if (!haveListen || !haveFront || !haveURL) {
        usage("--listen, --front and --client-url are required");
    }
    if (certFile.empty() != keyFile.empty()) {
        usage("--tls-cert and --tls-key go together");
    }
    if (!clientCA.empty() && certFile.empty()) {
        usage("--client-ca needs --tls-cert and --tls-key");
    }
    if (!certFile.empty()) {
        auto tls = kelvane::testbroker::ServerTLSFromFiles(certFile, keyFile, clientCA);
        if (!tls.ok()) {
            std::fprintf(stderr, "testbroker: %s\n", tls.error().Text().c_str());
            return 1;
        }
        cfg.tls = *tls;
    }

    kelvane::testbroker::BlockStopSignals();

    auto broker = kelvane::testbroker::TestBroker::Start(cfg);
    if (!broker.ok()) {
        std::fprintf(stderr, "testbroker: %s\n", broker.error().Text().c_str());
        return 1;
    }
    std::printf("%s\n", (*broker)->ReadyLine().c_str());
    std::fflush(stdout);

    if (loadMode) {
        // The load runs on the first tunnel; its one line goes to standard output, then the broker ends.
        load.token = cfg.token;
        auto tunnel = (*broker)->WaitTunnel(std::chrono::minutes(5));
        if (!tunnel) {
            std::fprintf(stderr, "testbroker: no tunnel for the load\n");
            (*broker)->Stop();
            return 1;
        }
        auto result = kelvane::testbroker::RunLoad(*tunnel, load);
        std::printf("%s\n", kelvane::testbroker::LoadLine(result).c_str());
        std::fflush(stdout);
        (*broker)->Stop();
        return result.errors == 0 ? 0 : 1;
    }

    const int sig = kelvane::testbroker::WaitStopSignal();
    std::fprintf(stderr, "testbroker: stopping (signal %d)\n", sig);
    (*broker)->Stop();
    return 0;
}
