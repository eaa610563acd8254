// testrealm: an HTTPS identity realm for tests and demos (see README.md beside this file).

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/time.h"
#include "net/http1/fetch.h"
#include "tools/testbroker/stop_signal.h"
#include "tools/testrealm/test_realm.h"

namespace {

using kelvane::base::json::Value;

constexpr const char* kUsage =
    "usage: testrealm serve [--listen HOST:PORT] [--ca-file FILE] [--tls-cert FILE --tls-key FILE --tls-ca FILE]\n"
    "                       [--mode normal|html|404|no-auth-endpoint|silent|keys-500]\n"
    "       testrealm mint --realm URL --ca-file FILE [--alg ALG] [--sub S] [--email E] [--name N] [--sid S]\n"
    "                      [--exp T] [--nbf T] [--iat T] [--no-exp] [--claim NAME=JSON]...\n"
    "                      (T: seconds since 1970, or +N / -N seconds from now)\n"
    "       testrealm rotate --realm URL --ca-file FILE\n"
    "       testrealm mode --realm URL --ca-file FILE MODE\n";

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "testrealm: %s\n%s", why.c_str(), kUsage);
    std::exit(2);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "testrealm: cannot read %s\n", path.c_str());
        std::exit(1);
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::int64_t timeValue(const std::string& v, std::int64_t now) {
    char* end = nullptr;
    long long n = std::strtoll(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0') {
        usage("invalid time " + v);
    }
    return v[0] == '+' || v[0] == '-' ? now + n : n;
}

int serve(int argc, char** argv) {
    kelvane::testrealm::Config cfg;
    std::string certFile, keyFile, caFile;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) {
            usage("missing value for " + arg);
        }
        std::string value = argv[++i];
        if (arg == "--listen") {
            cfg.listen = value;
        } else if (arg == "--ca-file") {
            cfg.caFile = value;
        } else if (arg == "--tls-cert") {
            certFile = value;
        } else if (arg == "--tls-key") {
            keyFile = value;
        } else if (arg == "--tls-ca") {
            caFile = value;
        } else if (arg == "--mode") {
            auto m = kelvane::testrealm::ParseMode(value);
            if (!m.ok()) {
                usage(m.error().Text());
            }
            cfg.mode = *m;
        } else {
            usage("unknown option " + arg);
        }
    }
    if (certFile.empty() != keyFile.empty() || certFile.empty() != caFile.empty()) {
        usage("--tls-cert, --tls-key and --tls-ca go together");
    }
    if (!certFile.empty()) {
        auto pair = kelvane::net::LoadX509KeyPair(readFile(certFile), readFile(keyFile));
        if (!pair.ok()) {
            std::fprintf(stderr, "testrealm: %s\n", pair.error().Text().c_str());
            return 1;
        }
        cfg.certificates.push_back(*pair);
        cfg.caPEM = readFile(caFile);
    }
    kelvane::testbroker::BlockStopSignals();

    auto realm = kelvane::testrealm::TestRealm::Start(cfg);
    if (!realm.ok()) {
        std::fprintf(stderr, "testrealm: %s\n", realm.error().Text().c_str());
        return 1;
    }
    std::printf("%s\n", (*realm)->ReadyLine().c_str());
    std::fflush(stdout);
    const int sig = kelvane::testbroker::WaitStopSignal();
    std::fprintf(stderr, "testrealm: stopping (signal %d)\n", sig);
    (*realm)->Stop();
    return 0;
}

// Sends one control request to a running realm and prints its answer body.
int control(const std::string& realm, const std::string& caFile, const std::string& path, const std::string& body) {
    auto url = kelvane::base::Url::Parse(realm + path);
    if (!url.ok()) {
        usage("invalid --realm " + realm);
    }
    kelvane::http1::FetchOptions opts;
    auto roots = kelvane::net::ParseCertificatesPEM(readFile(caFile));
    if (!roots.ok()) {
        std::fprintf(stderr, "testrealm: %s: %s\n", caFile.c_str(), roots.error().Text().c_str());
        return 1;
    }
    opts.extraRoots = *roots;
    kelvane::http::Header h;
    h.Set("Content-Type", "application/json");
    auto resp = kelvane::http1::Fetch("POST", *url, h, body, opts);
    if (!resp.ok()) {
        std::fprintf(stderr, "testrealm: %s\n", resp.error().Text().c_str());
        return 1;
    }
    if (resp->status != 200) {
        std::fprintf(stderr, "testrealm: status %d: %s\n", resp->status, resp->body.c_str());
        return 1;
    }
    std::printf("%s\n", resp->body.c_str());
    return 0;
}

int clientCommand(const std::string& cmd, int argc, char** argv) {
    std::string realm, caFile, alg = "RS256", mode;
    const std::int64_t now = kelvane::base::Time::Now().UnixSeconds();
    Value claims = kelvane::testrealm::StandardClaims(now);
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--no-exp") {
            claims.Delete("exp");
            continue;
        }
        if (cmd == "mode" && arg.rfind("--", 0) != 0) {
            mode = arg;
            continue;
        }
        if (i + 1 >= argc) {
            usage("missing value for " + arg);
        }
        std::string value = argv[++i];
        if (arg == "--realm") {
            realm = value;
        } else if (arg == "--ca-file") {
            caFile = value;
        } else if (arg == "--alg") {
            alg = value;
        } else if (arg == "--sub" || arg == "--email" || arg == "--name" || arg == "--sid") {
            claims.SetMember(arg.substr(2), Value::String(value));
        } else if (arg == "--exp" || arg == "--nbf" || arg == "--iat") {
            claims.SetMember(arg.substr(2), Value::Int(timeValue(value, now)));
        } else if (arg == "--claim") {
            auto eq = value.find('=');
            if (eq == std::string::npos || eq == 0) {
                usage("--claim wants NAME=JSON, got " + value);
            }
            auto v = Value::Parse(value.substr(eq + 1));
            if (!v.ok()) {
                usage("--claim " + value.substr(0, eq) + ": " + v.error().Text());
            }
            claims.SetMember(value.substr(0, eq), *v);
        } else {
            usage("unknown option " + arg);
        }
    }
    if (realm.empty() || caFile.empty()) {
        usage("--realm and --ca-file are required");
    }
    if (cmd == "rotate") {
        return control(realm, caFile, "/control/rotate", "");
    }
    if (cmd == "mode") {
        if (mode.empty()) {
            usage("mode wants a MODE");
        }
        return control(realm, caFile, "/control/mode", mode);
    }
    auto req = Value::Object();
    req.SetMember("alg", Value::String(alg));
    req.SetMember("claims", claims);
    return control(realm, caFile, "/control/mint", req.Dump());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        usage("a command is required");
    }
    std::string cmd = argv[1];
    if (cmd == "-h" || cmd == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (cmd == "serve") {
        return serve(argc, argv);
    }
    if (cmd == "mint" || cmd == "rotate" || cmd == "mode") {
        return clientCommand(cmd, argc, argv);
    }
    usage("unknown command " + cmd);
}
