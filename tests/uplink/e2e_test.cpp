// The tunnel from end to end, as an operator runs it: `uplinkrun` (the connector's uplink with its client
// certificate in the machine's store) dials the test broker over TLS with client authentication, checks tokens of
// the test realm and serves nginx, a WebSocket echo and a TCP echo behind the broker's front doors.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/testing/files.h"
#include "net/testing/certs.h"
#include "tests/cloud/cloud.h"
#include "tests/handlers/harness.h"
#include "tests/peers/peers.h"
#include "tools/testbroker/test_broker.h"
#include "tools/testrealm/test_realm.h"

extern char** environ;

namespace kelvane {
namespace {

using namespace std::chrono_literals;

/// uplinkrun as a child process: its standard output read line by line, standard error into a file.
class UplinkRun {
  public:
    UplinkRun(const std::vector<std::string>& args, const std::string& certRoot, const std::string& stderrPath) {
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            env.emplace_back(*e);
        }
        env.push_back("KELVANE_CERTSTORE_ROOT=" + certRoot);
        std::vector<char*> argv{const_cast<char*>(KELVANE_UPLINKRUN)};
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        envp.reserve(env.size() + 1);
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, KELVANE_UPLINKRUN, &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        reader_ = std::thread([this, fd = out[0]] {
            std::string pending;
            char buf[4096];
            for (;;) {
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) {
                    break;
                }
                pending.append(buf, static_cast<std::size_t>(n));
                for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                    {
                        std::lock_guard lock(mu_);
                        lines_.push_back(pending.substr(0, nl));
                    }
                    changed_.TrySend(base::Unit{});
                    pending.erase(0, nl + 1);
                }
            }
            close(fd);
        });
    }
    ~UplinkRun() { Stop(); }

    /// SIGTERM, then the exit status.
    int Stop() { return end(true); }
    /// The exit status of a process that ends by itself.
    int Wait() { return end(false); }
    [[nodiscard]] bool Started() const { return pid_ > 0; }
    std::vector<std::string> Lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }
    /// Waits for an output line at index from or later containing text; its index, or -1.
    int WaitLine(const std::string& text, std::size_t from = 0, std::chrono::milliseconds timeout = 20s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto lines = Lines();
            for (std::size_t i = from; i < lines.size(); ++i) {
                if (lines[i].find(text) != std::string::npos) {
                    return static_cast<int>(i);
                }
            }
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                return -1;
            }
            changed_.RecvFor(std::min<std::chrono::nanoseconds>(deadline - now, 50ms));
        }
    }

  private:
    int end(bool terminate) {
        int status = -1;
        if (pid_ > 0) {
            if (terminate) {
                kill(pid_, SIGTERM);
            }
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (reader_.joinable()) {
            reader_.join();
        }
        return status;
    }

    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::vector<std::string> lines_;
    base::Chan<base::Unit> changed_{1};
};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(UplinkEndToEndTest, TokensOfTheRealmOpenTheLocalTargetsThroughTheTunnel) {
    auto nginx = handlers_test::Nginx::Start();
    ASSERT_TRUE(nginx.ok()) << nginx.error().Text();
    auto wsEcho = peers::WebSocketEcho::Start();
    ASSERT_TRUE(wsEcho.ok());
    auto tcpEcho = peers::StartTcpEcho();
    ASSERT_TRUE(tcpEcho.ok());
    auto realm = testrealm::TestRealm::Start({});
    ASSERT_TRUE(realm.ok()) << realm.error().Text();
    auto otherRealm = testrealm::TestRealm::Start({});
    ASSERT_TRUE(otherRealm.ok());

    kelvane::testing::TempDir dir("kelvane-uplinkrun");
    testing::TestCA ca;

    // The connector's client certificate, with a P-256 key, in the machine's store, named by the registry.
    const std::string root = dir.Path().string() + "/certstore";
    ASSERT_FALSE(cloudpeers::InstallClientCertificate(root, ca));

    auto serverTLS = std::make_shared<net::TlsConfig>();
    serverTLS->certificates.push_back(ca.IssueLocalServer().AsCertificate());
    serverTLS->clientAuth = net::ClientAuthType::RequireAndVerifyClientCert;
    serverTLS->clientCAs = ca.Pool();
    testbroker::Config bcfg;
    bcfg.tls = serverTLS;
    bcfg.clientURL = "https://cloud.test/uplinks/e2e";
    bcfg.pingInterval = 200ms;
    bcfg.tcpFronts = {{"echo", "127.0.0.1:0"}};
    bcfg.log = [](const std::string&) {};
    auto broker = testbroker::TestBroker::Start(bcfg);
    ASSERT_TRUE(broker.ok()) << broker.error().Text();
    const std::string listen = (*broker)->ListenAddress();

    // One uplink: the broker's root trusted inline; one channel per target, each for the realm's user-1.
    std::string uplink =
        R"({"enabled":true,"remoteAddress":"https://localhost:)" + listen.substr(listen.rfind(':') + 1) +
        R"(","trustedCAs":[{"certificate":")" + base::Base64Encode(net::CertificateDER(ca.Root().cert.get())) +
        R"(","store":{"storeLocation":"","storeName":""}}],"access":{"realm":")" + (*realm)->Url() +
        R"(","rules":{)"
        R"("recorder":{"targets":{"kxm":{"paths":["*"]}},"claims":[{"path":"$.sub","values":["user-1"]}]},)"
        R"("chat":{"targets":{"ws":{"paths":["*"]}},"claims":[{"path":"$.sub","values":["user-1"]}]},)"
        R"("camera":{"targets":{"echo":{"paths":["*"]}},"claims":[{"path":"$.sub","values":["user-1"]}]})"
        R"(}}})";
    writeFile(dir.Path().string() + "/uplink.json", uplink);
    writeFile(dir.Path().string() + "/realm-ca.pem", (*realm)->CaPEM());

    UplinkRun run({"--uplink", dir.Path().string() + "/uplink.json", "--id", "e2e", "--realm-ca",
                   dir.Path().string() + "/realm-ca.pem", "--targets",
                   "kxm:http://" + (*nginx)->Address() + " ws:http://" + (*wsEcho)->Address() + " echo:http://" +
                       (*tcpEcho)->Address()},
                  root, dir.Path().string() + "/uplinkrun.log");
    ASSERT_TRUE(run.Started());
    ASSERT_GE(run.WaitLine(R"("state":"CONNECTED","clientUrl":"https://cloud.test/uplinks/e2e")"), 0)
        << readFile(dir.Path().string() + "/uplinkrun.log");
    EXPECT_EQ(run.Lines().front(),
              R"({"id":"e2e","status":{"state":"DISCONNECTED","errorCode":"","errorMessage":""}})");
    auto upgrade = (*broker)->NextUpgrade(5s);
    ASSERT_TRUE(upgrade);
    EXPECT_TRUE(upgrade->clientCertificate);
    ASSERT_TRUE((*broker)->WaitTunnel(10s));
    const std::string front = (*broker)->FrontAddress();

    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    auto claims = testrealm::StandardClaims(now.count());
    claims.SetMember("sid", base::json::Value::String("session-1"));
    claims.SetMember("email", base::json::Value::String("ann@example.test"));
    const std::string token = (*realm)->Mint("ES256", claims);

    {
        std::size_t mark = run.Lines().size();
        std::string answer = cloudpeers::FrontGet(front, "/kxm/index.html", token);
        EXPECT_EQ(cloudpeers::StatusOf(answer), 200) << answer;
        EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "<html>recorder</html>\n");
        // The stream was counted and released.
        EXPECT_GE(run.WaitLine(R"("connectionCount":{"kxm":1})", mark), 0);
        EXPECT_GE(run.WaitLine(R"("connectionCount":{"kxm":0})", mark), 0);
    }
    {
        auto echoed = cloudpeers::WebSocketRoundTrip(front, "/ws/chat", token, "hello through the uplink");
        ASSERT_TRUE(echoed.ok()) << echoed.error().Text();
        EXPECT_EQ(*echoed, "hello through the uplink");
    }
    {
        // connect-tcp, opened on the tunnel as the cloud opens it, with the realm's token.
        auto tunnel = (*broker)->WaitTunnel(10s);  // held while its stream is used
        ASSERT_TRUE(tunnel);
        auto echoed = cloudpeers::ConnectTcpRoundTrip(tunnel, "/echo/", token, "raw bytes");
        ASSERT_TRUE(echoed.ok()) << echoed.error().Text();
        EXPECT_EQ(*echoed, "raw bytes");
    }

    // The metadata document needs no token.
    {
        std::string answer = cloudpeers::FrontGet(front, "/.well-known/oauth-protected-resource", "");
        EXPECT_EQ(cloudpeers::StatusOf(answer), 200) << answer;
        EXPECT_NE(answer.find("Content-Type: text/json"), std::string::npos) << answer;
        EXPECT_NE(answer.find(R"("jwks_uri":")" + (*realm)->Url()), std::string::npos) << answer;
    }

    // Refusals: each a 401 problem document.
    auto expiredClaims = testrealm::StandardClaims(now.count() - 7200);
    auto strangerClaims = testrealm::StandardClaims(now.count(), "user-9");
    const std::vector<std::pair<std::string, std::string>> refused{
        {"missing", ""},
        {"expired", (*realm)->Mint("ES256", expiredClaims)},
        {"wrong channel", (*realm)->Mint("ES256", strangerClaims)},
        {"signed by another realm", (*otherRealm)->Mint("ES256", claims)},
    };
    for (const auto& [name, bad] : refused) {
        std::string answer = cloudpeers::FrontGet(front, "/kxm/index.html", bad);
        EXPECT_EQ(cloudpeers::StatusOf(answer), 401) << name << ": " << answer;
        EXPECT_NE(answer.find("Content-Type: application/problem+json"), std::string::npos) << name;
        EXPECT_NE(answer.find("\"status\":401"), std::string::npos) << name;
        EXPECT_EQ(answer.find(bad.empty() ? std::string("\x01") : bad), std::string::npos)
            << name << ": the token is not echoed";
    }

    EXPECT_EQ(run.Stop(), 0);
    EXPECT_EQ(run.Lines().back(), R"({"id":"e2e","status":{"state":"DISCONNECTED","errorCode":"","errorMessage":""}})");
    std::string log = readFile(dir.Path().string() + "/uplinkrun.log");
    EXPECT_NE(log.find("Found client certificate in store Microsoft Software Key Storage Provider"), std::string::npos);
    EXPECT_EQ(log.find(token), std::string::npos) << "no token in the log";
}

TEST(UplinkRunTest, BadInvocationsEndWithTheirStatus) {
    kelvane::testing::TempDir dir("kelvane-uplinkrun");
    const std::string bad = dir.Path().string() + "/bad.json";
    writeFile(bad, R"({"enabled":"yes"})");
    const std::string log = dir.Path().string() + "/uplinkrun.log";
    const std::string targets = "kxm:http://127.0.0.1:1";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const std::vector<Case> cases{
        {{}, 2, "--uplink and --id are required"},
        {{"--uplink", bad, "--id", "x"}, 1, "at least one target must be defined"},
        {{"--uplink", dir.Path().string() + "/missing.json", "--id", "x", "--targets", targets},
         1,
         "cannot read uplink configuration"},
        {{"--uplink", bad, "--id", "x", "--targets", targets}, 1, "invalid uplink configuration"},
        {{"--uplink", bad, "--id", "x", "--no-such-option"}, 2, "no-such-option"},
    };
    for (const auto& c : cases) {
        UplinkRun run(c.args, dir.Path().string(), log);
        ASSERT_TRUE(run.Started());
        int status = run.Wait();
        EXPECT_TRUE(WIFEXITED(status)) << c.says;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.says;
        EXPECT_NE(readFile(log).find(c.says), std::string::npos) << readFile(log);
        EXPECT_TRUE(run.Lines().empty());
    }
}

}  // namespace
}  // namespace kelvane
