// The built program `kelvane` as a process with every peer on loopback: mosquitto with testedge as the edge
// agent and twin, the test broker (TLS with client authentication), the test realm, nginx, a WebSocket echo and a
// TCP echo. The uplink configuration arrives only through the twin.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "base/testing/files.h"
#include "base/testing/process.h"
#include "internal/uplinkservicething/testing/fake_connector.h"
#include "net/testing/certs.h"
#include "tests/cloud/cloud.h"
#include "tests/handlers/harness.h"
#include "tests/peers/peers.h"
#include "tools/testbroker/test_broker.h"
#include "tools/testedge/testing/edge_process.h"
#include "tools/testrealm/test_realm.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using uplinkservicething::testing::WaitUntil;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// `kelvane` as a child process, its console output in a file.
class Kelvane {
  public:
    /// With notifySocket, the program runs as a notify service (it sees its own id in SYSTEMD_EXEC_PID).
    Kelvane(const std::vector<std::string>& args, const std::string& logPath, const std::string& notifySocket = "")
        : log_(logPath) {
        int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> argv{KELVANE_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!notifySocket.empty()) {
            std::string line = "SYSTEMD_EXEC_PID=$$ NOTIFY_SOCKET='" + notifySocket + "' exec";
            for (const auto& a : argv) {
                line += " '" + a + "'";
            }
            argv = {"/bin/sh", "-c", line};
        }
        pid_ = kelvane::testing::StartProcess(argv, fd);
        close(fd);
    }
    ~Kelvane() { kelvane::testing::StopProcess(pid_); }
    [[nodiscard]] std::string Log() const { return readFile(log_); }
    bool WaitLog(const std::string& text, std::chrono::milliseconds timeout = 30s) const {
        return WaitUntil([&] { return Log().find(text) != std::string::npos; }, timeout);
    }
    /// SIGTERM, then the exit status (-1 when it did not end by itself within a minute).
    int Terminate() {
        kill(pid_, SIGTERM);
        int status = 0;
        bool ended = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 60s);
        if (!ended) {
            return -1;
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    std::string log_;
    pid_t pid_ = -1;
};

/// Every peer, started once for all cases; each is waited for until it is ready (the helpers' own waits: the
/// mosquitto and testedge ready lines, listening sockets of the others).
class SystemTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto env = edgetest::EdgeEnvironment::Start({"--device-id", "kelvane.test:gateway", "--status", "true"});
        ASSERT_TRUE(env.ok()) << env.error().Text();
        env_ = new edgetest::EdgeEnvironment(std::move(*env));
        auto nginx = handlers_test::Nginx::Start();
        ASSERT_TRUE(nginx.ok()) << nginx.error().Text();
        nginx_ = nginx->release();
        auto ws = peers::WebSocketEcho::Start();
        ASSERT_TRUE(ws.ok());
        ws_ = ws->release();
        auto tcp = peers::StartTcpEcho();
        ASSERT_TRUE(tcp.ok());
        tcp_ = tcp->release();
        auto realm = testrealm::TestRealm::Start({});
        ASSERT_TRUE(realm.ok()) << realm.error().Text();
        realm_ = realm->release();

        dir_ = new kelvane::testing::TempDir("kelvane-system");
        ca_ = new kelvane::testing::TestCA();
        // The connector's client certificate in the machine's store, named by the registry.
        const std::string root = dir_->Path().string() + "/certstore";
        ASSERT_FALSE(cloudpeers::InstallClientCertificate(root, *ca_));
        // The program trusts the realm as a system root; it keeps its data below the temporary directory.
        std::ofstream(dir_->Path().string() + "/realm-ca.pem") << realm_->CaPEM();
        setenv("SSL_CERT_FILE", (dir_->Path().string() + "/realm-ca.pem").c_str(), 1);
        setenv("KELVANE_CERTSTORE_ROOT", root.c_str(), 1);
        setenv("APPDATA", (dir_->Path().string() + "/appdata").c_str(), 1);

        auto serverTLS = std::make_shared<net::TlsConfig>();
        serverTLS->certificates.push_back(ca_->IssueLocalServer().AsCertificate());
        serverTLS->clientAuth = net::ClientAuthType::RequireAndVerifyClientCert;
        serverTLS->clientCAs = ca_->Pool();
        testbroker::Config bcfg;
        bcfg.tls = serverTLS;
        bcfg.clientURL = "https://cloud.test/uplinks/sys";
        bcfg.pingInterval = 200ms;
        bcfg.log = [](const std::string&) {};
        auto broker = testbroker::TestBroker::Start(bcfg);
        ASSERT_TRUE(broker.ok()) << broker.error().Text();
        broker_ = broker->release();
    }
    static void TearDownTestSuite() {
        delete broker_;
        delete realm_;
        delete tcp_;
        delete ws_;
        delete nginx_;
        delete env_;
        delete ca_;
        delete dir_;
    }

    std::string edge(const std::string& line) {
        auto r = env_->edge->Command(line);
        EXPECT_TRUE(r.ok()) << line << ": " << (r.ok() ? "" : r.error().Text());
        return r.ok() ? *r : std::string();
    }
    std::vector<std::string> connectedArgs() {
        return {"--mqtt-host",
                "127.0.0.1",
                "--mqtt-port",
                std::to_string(env_->broker->Port()),
                "--targets",
                "kxm:http://" + nginx_->Address() + " ws:http://" + ws_->Address() + " echo:http://" + tcp_->Address()};
    }
    std::string logPath(const std::string& name) { return dir_->Path().string() + "/" + name + ".log"; }
    /// The uplink's configuration: the broker's root trusted inline, channels of the realm's user-1 for the
    /// given targets.
    std::string uplinkJSON(const std::vector<std::string>& targets = {"kxm", "ws", "echo"}) {
        const std::string listen = broker_->ListenAddress();
        std::string rules;
        for (const auto& t : targets) {
            rules.append(rules.empty() ? "" : ",")
                .append(R"(")")
                .append(t)
                .append(R"(":{"targets":{")")
                .append(t)
                .append(R"(":{"paths":["*"]}},"claims":[{"path":"$.sub","values":["user-1"]}]})");
        }
        return R"({"enabled":true,"remoteAddress":"https://localhost:)" + listen.substr(listen.rfind(':') + 1) +
               R"(","trustedCAs":[{"certificate":")" + base::Base64Encode(net::CertificateDER(ca_->Root().cert.get())) +
               R"(","store":{"storeLocation":"","storeName":""}}],"access":{"realm":")" + realm_->Url() +
               R"(","rules":{)" + rules + "}}}";
    }
    std::string token() {
        auto now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
        return realm_->Mint("ES256", testrealm::StandardClaims(now.count()));
    }
    int getStatus(const std::string& path, const std::string& tok) {
        return cloudpeers::StatusOf(cloudpeers::FrontGet(broker_->FrontAddress(), path, tok));
    }
    bool twinHas(const std::string& part) {
        return WaitUntil([&] { return edge("twin").find(part) != std::string::npos; }, 60s);
    }
    // The twin merges each report into what it holds, so member order depends on which reports arrived: the
    // status is compared field by field.
    bool twinStatusIs(const std::string& uplink, const std::string& state, const std::string& clientUrl) {
        return WaitUntil(
            [&] {
                auto twin = base::json::Value::Parse(edge("twin"));
                if (!twin.ok()) {
                    return false;
                }
                auto st = twin->Get("features.Halvorn.properties.status." + uplink);
                auto field = [&](std::string_view name) {
                    auto n = st ? st->Find(name) : std::nullopt;
                    return n && n->IsString() ? n->String() : std::string();
                };
                return st && field("state") == state && field("clientUrl") == clientUrl && field("errorCode").empty();
            },
            60s);
    }

    static edgetest::EdgeEnvironment* env_;
    static handlers_test::Nginx* nginx_;
    static peers::WebSocketEcho* ws_;
    static peers::LoopbackServer* tcp_;
    static testrealm::TestRealm* realm_;
    static testbroker::TestBroker* broker_;
    static kelvane::testing::TempDir* dir_;
    static kelvane::testing::TestCA* ca_;
};

edgetest::EdgeEnvironment* SystemTest::env_ = nullptr;
handlers_test::Nginx* SystemTest::nginx_ = nullptr;
peers::WebSocketEcho* SystemTest::ws_ = nullptr;
peers::LoopbackServer* SystemTest::tcp_ = nullptr;
testrealm::TestRealm* SystemTest::realm_ = nullptr;
testbroker::TestBroker* SystemTest::broker_ = nullptr;
kelvane::testing::TempDir* SystemTest::dir_ = nullptr;
kelvane::testing::TestCA* SystemTest::ca_ = nullptr;

TEST_F(SystemTest, TheTwinBringsUpAnUplinkThatCarriesRequestsAndReportsItsState) {
    Kelvane k(connectedArgs(), logPath("connected"));
    ASSERT_TRUE(k.WaitLog("Connected via mqtt => start all enabled uplinks")) << k.Log();
    // The twin has the service thing without the cloud-sync feature: synchronisation starts by itself.
    ASSERT_TRUE(k.WaitLog("Tovrel thing is missing - start synchronization")) << k.Log();

    edge("desired Halvorn / {\"configuration\":{\"u1\":" + uplinkJSON() + "}}");
    ASSERT_TRUE(broker_->WaitTunnel(30s)) << k.Log();
    ASSERT_TRUE(twinStatusIs("u1", "CONNECTED", "https://cloud.test/uplinks/sys")) << edge("twin") << "\n" << k.Log();

    const std::string tok = token();
    EXPECT_EQ(getStatus("/kxm/index.html", tok), 200);
    EXPECT_TRUE(twinHas(R"("connectionCount":{"kxm":0})")) << edge("twin");
    {
        auto echoed =
            cloudpeers::WebSocketRoundTrip(broker_->FrontAddress(), "/ws/chat", tok, "through the twin's uplink");
        ASSERT_TRUE(echoed.ok()) << echoed.error().Text();
        EXPECT_EQ(*echoed, "through the twin's uplink");
    }
    {
        auto tunnel = broker_->WaitTunnel(10s);
        ASSERT_TRUE(tunnel);
        auto echoed = cloudpeers::ConnectTcpRoundTrip(tunnel, "/echo/", tok, "raw bytes");
        ASSERT_TRUE(echoed.ok()) << echoed.error().Text();
        EXPECT_EQ(*echoed, "raw bytes");
    }
    EXPECT_EQ(k.Log().find(tok), std::string::npos) << "no token in the log";

    // A change of the channel rules keeps the tunnel: the cut channel is refused, the others still pass.
    while (broker_->NextUpgrade(0ms)) {
    }
    edge("desired Halvorn / {\"configuration\":{\"u1\":" + uplinkJSON({"kxm", "echo"}) + "}}");
    ASSERT_TRUE(k.WaitLog("Update config for connection: 'u1'"));
    EXPECT_TRUE(WaitUntil([&] { return getStatus("/ws/chat", tok) == 401; }, 20s));
    EXPECT_EQ(getStatus("/kxm/index.html", tok), 200);
    EXPECT_FALSE(broker_->NextUpgrade(0ms)) << "the tunnel was not dialled again";

    // The cloud stops synchronisation: the service thing stops; starting it again publishes once more.
    edge(R"(live Tovrel stopSynchronization {"things":[{"thingId":""}]})");
    ASSERT_TRUE(k.WaitLog("[UplinkThing]       Info: Stop"));
    edge(R"(live Tovrel startSynchronization {"things":[{"thingId":""}]})");
    ASSERT_TRUE(WaitUntil([&] {
        auto log = k.Log();
        return log.find("[UplinkThing]       Info: Start", log.find("[UplinkThing]       Info: Stop")) !=
               std::string::npos;
    }));
    auto replies = env_->edge->WaitReceived(2, 20s, "/res/");
    ASSERT_TRUE(replies.ok()) << replies.error().Text();
    for (const auto& r : *replies) {
        EXPECT_NE(r.payload.find(R"("status":200)"), std::string::npos) << r.payload;
    }

    // The edge agent loses the cloud: the uplink stops; its return brings a new tunnel.
    while (broker_->NextUpgrade(0ms)) {
    }
    edge("status false");
    ASSERT_TRUE(k.WaitLog("Lost mqtt connection => stop all active uplinks"));
    ASSERT_TRUE(k.WaitLog("Disconnect all connections"));
    edge("status true");
    ASSERT_TRUE(broker_->NextUpgrade(30s)) << k.Log();

    // The MQTT broker goes away and comes back: the same, once the edge agent reports the cloud again.
    ASSERT_TRUE(broker_->WaitTunnel(10s));
    while (broker_->NextUpgrade(0ms)) {
    }
    const auto lost = k.Log().size();
    env_->broker->Stop();
    ASSERT_TRUE(WaitUntil([&] { return k.Log().find("Lost mqtt connection", lost) != std::string::npos; }, 30s));
    ASSERT_FALSE(env_->broker->Restart());
    ASSERT_TRUE(WaitUntil(
        [&] {
            return env_->edge->Command("status true").ok() &&
                   k.Log().find("Connected via mqtt", lost) != std::string::npos;
        },
        60s))
        << k.Log();
    ASSERT_TRUE(broker_->NextUpgrade(30s)) << k.Log();

    // A removed uplink disconnects.
    edge("desired Halvorn / {\"configuration\":{}}");
    EXPECT_TRUE(k.WaitLog("Disconnect 'u1'"));

    // The heartbeat's first tick (one interval after the start) writes the whole device-health feature; the
    // next one only its last ping.
    auto lastPing = [&] {
        auto gw = base::json::Value::Parse(edge("gateway"));
        if (!gw.ok()) {
            return std::string();
        }
        std::optional<base::json::Node> n = gw->Root();
        for (const char* key : {"features", "DeviceHealth:Onvif Uplink", "properties", "status", "lastPing"}) {
            n = n ? n->Find(key) : std::nullopt;
        }
        return n && n->IsString() ? n->String() : std::string();
    };
    ASSERT_TRUE(WaitUntil(
        [&] { return edge("gateway").find("com.quorl.io.deviceHealth:DeviceHealth:1.2.0") != std::string::npos; }, 90s))
        << edge("gateway");
    const std::string first = lastPing();
    EXPECT_FALSE(first.empty()) << edge("gateway");
    EXPECT_TRUE(WaitUntil([&] { return lastPing() != first; }, 90s)) << edge("gateway");
    // The change came as a ping: a merge of the last ping alone on the gateway thing.
    auto toGateway = env_->edge->Command("received kelvane.test:gateway");
    ASSERT_TRUE(toGateway.ok());
    EXPECT_NE(toGateway->find("DeviceHealth:Onvif Uplink/properties/status/lastPing"), std::string::npos) << *toGateway;

    EXPECT_EQ(k.Terminate(), 0);
    const std::string log = k.Log();
    EXPECT_NE(log.find("Shutdown signal"), std::string::npos);
    EXPECT_NE(log.find("Stop UplinkService"), std::string::npos);
}

TEST_F(SystemTest, WithoutMqttHostNoUplinkRunsAndTheProcessStopsCleanly) {
    Kelvane k({"--targets", "kxm:http://" + nginx_->Address()}, logPath("unconnected"));
    ASSERT_TRUE(k.WaitLog("No MQTT connection defined in config")) << k.Log();
    ASSERT_TRUE(k.WaitLog("No mqtt connector defined. Directly start all active uplink connections")) << k.Log();
    EXPECT_EQ(k.Terminate(), 0);
    EXPECT_NE(k.Log().find("Stop UplinkService"), std::string::npos);
}

TEST_F(SystemTest, AsAServiceTheConnectedModeStopsCleanlyOnSigterm) {
    // The service manager's notification socket: the program reports its states there.
    const std::string sockPath = "/tmp/kelvane-sys-notify-" + std::to_string(getpid());
    unlink(sockPath.c_str());
    int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sockPath.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    Kelvane k(connectedArgs(), logPath("service"), sockPath);
    ASSERT_TRUE(k.WaitLog("Starting Kelvane service")) << k.Log();
    ASSERT_TRUE(k.WaitLog("Connected via mqtt => start all enabled uplinks")) << k.Log();
    while (broker_->NextUpgrade(0ms)) {
    }
    edge("desired Halvorn / {\"configuration\":{\"svc\":" + uplinkJSON() + "}}");
    ASSERT_TRUE(broker_->NextUpgrade(30s)) << k.Log();
    // The broker sees the upgrade before the connector has taken the tunnel: a stop in between ends the loop
    // with another line, so wait until the tunnel is served.
    ASSERT_TRUE(k.WaitLog("Connection to Video Broker established")) << k.Log();

    // The stop request ends the running uplink before the service reports that it stopped.
    const int status = k.Terminate();
    const std::string log = k.Log();
    EXPECT_EQ(status, 0) << log;
    const auto stop = log.find("Stop UplinkService");
    ASSERT_NE(stop, std::string::npos) << log;
    const auto loopEnd = log.find("Stop connection", stop);
    EXPECT_NE(loopEnd, std::string::npos) << log;
    EXPECT_LT(loopEnd, log.find("Kelvane service stopped", stop)) << log;
    edge("desired Halvorn / {\"configuration\":{}}");
    close(sock);
    unlink(sockPath.c_str());
}

TEST_F(SystemTest, EachStartUsesItsOwnClientIdentifier) {
    std::set<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        Kelvane k(connectedArgs(), logPath("start" + std::to_string(i)));
        ASSERT_TRUE(k.WaitLog("Connected via mqtt")) << k.Log();
        EXPECT_EQ(k.Terminate(), 0);
    }
    std::regex re("New client connected from [0-9.:]+ as ([0-9a-f-]{36})");
    const std::string log = env_->broker->Log();
    for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) {
        ids.insert((*it)[1]);
    }
    EXPECT_GE(ids.size(), 2u) << log;
}

}  // namespace
}  // namespace kelvane
