// uplinkrun: runs one uplink from a configuration file, without the cloud twin, and prints every status and
// count report as one JSON line on standard output (see the README's tools part).

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/json.h"
#include "base/task.h"
#include "internal/config/cmdargs/cmdargs.h"
#include "internal/oidc/oidc.h"
#include "internal/transport/connection/dialer.h"
#include "internal/transport/router/router.h"
#include "internal/uplinkservice/defaults.h"
#include "internal/uplinkservice/uplink_connection.h"
#include "internal/uplinkservicething/features/uplinkfeature/diagnostics_consumer.h"
#include "internal/utils/osutil/terminate_signal.h"
#include "logging/logger.h"
#include "net/tls_config.h"
#include "platform/read_file.h"
#include "utils/flaghelper/flagset.h"

using namespace kelvane;

namespace {

constexpr const char* kUsage =
    "usage: uplinkrun --uplink FILE --id ID [--realm-ca FILE] [--config-toml FILE] [program options...]\n"
    "  --uplink FILE       one uplink configuration (JSON, as in the uplink feature's desired properties)\n"
    "  --id ID             the uplink's connection id\n"
    "  --realm-ca FILE     PEM certificates trusted for the realm and its key set besides the system's\n"
    "  --config-toml FILE  a config.toml to apply before the program options\n"
    "  program options: --targets, --log-level, --log-target, --http-dump ... as the connector takes them\n";

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "uplinkrun: %s\n%s", why.c_str(), kUsage);
    std::exit(2);
}

/// Writes each report as one JSON line: {"id":ID,"status":{...}} or {"id":ID,"connectionCount":{...}}. The
/// reports arrive with the stream book's lock held, so they are only queued here; a writer task puts them on
/// standard output in order. `Close` writes what is queued and ends the task.
class jsonLines : public uplinkfeature::DiagnosticsConsumer {
  public:
    jsonLines() {
        base::Go(writer_, [this] {
            while (auto text = lines_.Recv()) {
                std::fwrite(text->data(), 1, text->size(), stdout);
                // Flush when nothing else waits, so that a reader sees each line soon.
                if (lines_.Len() == 0) {
                    std::fflush(stdout);
                }
            }
            std::fflush(stdout);
        });
    }
    void Close() {
        lines_.Close();
        writer_.Wait();
    }
    void ConnectionConfigChanged(const std::string&, const std::optional<model::UplinkConnection>&) override {}
    void ConnectionCountChanged(const std::string& id, const std::map<std::string, int>& counts) override {
        auto body = base::json::Marshal(counts);
        line(id, "connectionCount", body.ok() ? *body : "{}");
    }
    void ConnectionStatusChanged(const std::string& id, const std::optional<model::Connection>& status) override {
        auto body = status ? base::json::Marshal(*status) : base::Result<std::string>(std::string("null"));
        line(id, "status", body.ok() ? *body : "null");
    }

  private:
    void line(const std::string& id, const char* member, const std::string& body) {
        // Waits only when the writer is far behind: no report is dropped.
        lines_.Send("{\"id\":" + base::json::Quote(id) + ",\"" + member + "\":" + body + "}\n");
    }
    base::Chan<std::string> lines_{4096};
    base::WaitGroup writer_;
};

std::string readFileOrExit(const std::string& path, const char* what) {
    auto text = platform::ReadFile(path);
    if (!text.ok()) {
        std::fprintf(stderr, "uplinkrun: cannot read %s %s: %s\n", what, path.c_str(), text.error().Text().c_str());
        std::exit(1);
    }
    return *text;
}

}  // namespace

int main(int argc, char** argv) {
    std::string uplinkFile, id, realmCA, toml;
    std::vector<std::string> programArgs;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::string* own = arg == "--uplink"        ? &uplinkFile
                           : arg == "--id"          ? &id
                           : arg == "--realm-ca"    ? &realmCA
                           : arg == "--config-toml" ? &toml
                                                    : nullptr;
        if (own == nullptr) {
            programArgs.push_back(arg);
            continue;
        }
        if (i + 1 >= argc) {
            usage("missing value for " + arg);
        }
        *own = argv[++i];
    }
    if (uplinkFile.empty() || id.empty()) {
        usage("--uplink and --id are required");
    }

    cmdargs::CmdArgsConfig options;
    base::Error initErr;
    if (!toml.empty()) {
        initErr = cmdargs::InitConfig(options, programArgs, toml,
                                      [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); });
    } else {
        options.DefineOptions();
        initErr = options.ParseCommandLine(programArgs);
        if (!initErr) {
            initErr = cmdargs::InitLoggerFromConfig(options);
        }
        if (!initErr) {
            initErr = options.ParseTargets();
        }
    }
    if (initErr) {
        if (const auto* u = base::As<flaghelper::UsageError>(initErr)) {
            std::string text = u->Text();
            std::fwrite(text.data(), 1, text.size(), stderr);
            return u->ExitStatus();
        }
        std::fprintf(stderr, "uplinkrun: %s\n", initErr.Text().c_str());
        return 1;
    }

    // Standard output carries only the report lines: console logging goes to standard error.
    if (options.GetLoggerType() == "CONSOLE") {
        logging::SetTargetConsole([](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
    }

    auto cfg = base::json::Unmarshal<model::UplinkConnection>(readFileOrExit(uplinkFile, "uplink configuration"));
    if (!cfg.ok()) {
        std::fprintf(stderr, "uplinkrun: invalid uplink configuration %s: %s\n", uplinkFile.c_str(),
                     cfg.error().Text().c_str());
        return 1;
    }

    std::vector<net::X509Ptr> realmRoots;
    if (!realmCA.empty()) {
        auto certs = net::ParseCertificatesPEM(readFileOrExit(realmCA, "realm CA"));
        if (!certs.ok()) {
            std::fprintf(stderr, "uplinkrun: invalid realm CA %s: %s\n", realmCA.c_str(), certs.error().Text().c_str());
            return 1;
        }
        realmRoots = *certs;
    }

    auto router = router::NewRouter(connection::NewUnlimitedDialer(), options.Targets(),
                                    {router::WithHTTPDump(options.DumpHttp())});
    auto realm = uplinkservice::NewRealmConfig(oidc::NewRealmConfig({oidc::WithTrustedRoots(realmRoots)}));
    auto reports = std::make_shared<jsonLines>();
    auto uc = uplinkservice::NewUplinkConnection(
        id, &*cfg, router, reports, realm, std::make_shared<clientcert::ClientCertProvider>(),
        {uplinkservice::WithHTTPDump(options.DumpHttp()),
         uplinkservice::WithJwtResolverFactory(
             uplinkservice::JwtValidatorFactory({jwt::WithTrustedRoots(realmRoots)}))});
    if (!uc.ok()) {
        std::fprintf(stderr, "uplinkrun: %s\n", uc.error().Text().c_str());
        return 1;
    }
    // As the uplink service adds a connection: the loop loads the realm's key-set URL before each attempt.
    if (base::Error err = (*uc)->Connect()) {
        logging::DefaultLogger()->Errorf("Failed to connect: %v", err);
    }

    auto stop =
        osutil::OsTerminateSignal([](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); });
    stop.Recv();
    (*uc)->Disconnect();
    uc->reset();
    uplinkservice::CloseCertStores();
    reports->Close();
    logging::Flush();
    return 0;
}
