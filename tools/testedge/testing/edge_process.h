#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "internal/mqttclient/testing/mosquitto.h"
#include "net/conn.h"

namespace kelvane::edgetest {

/// One message that the edge agent received from the connector.
struct Received {
    std::string topic;
    std::string payload;
};

/// A running `testedge` process on a broker, driven through its control port (the commands are listed in
/// tools/testedge/README.md). Stopped by its process id when destroyed. Not thread safe: one test task drives it.
class TestEdgeProcess {
  public:
    /// Starts testedge against the broker at mqttAddress ("127.0.0.1:PORT") with further command-line arguments
    /// (for example {"--device-id", "ns:gw"}), and waits for its ready line.
    static base::Result<std::unique_ptr<TestEdgeProcess>> Start(const std::string& mqttAddress,
                                                                const std::vector<std::string>& args = {});
    ~TestEdgeProcess();
    TestEdgeProcess(const TestEdgeProcess&) = delete;
    TestEdgeProcess& operator=(const TestEdgeProcess&) = delete;

    /// Runs one command; the answer's data (empty for a plain "ok"), or its error text as the error.
    base::Result<std::string> Command(const std::string& line);
    /// Publishes "edge/connection/remote/status".
    base::Error SetConnected(bool connected, const std::string& cause = "");
    /// Waits until at least count messages whose topic contains topicPart have arrived; returns them all.
    base::Result<std::vector<Received>> WaitReceived(std::size_t count, std::chrono::milliseconds timeout,
                                                     const std::string& topicPart = "");
    /// The messages so far whose topic contains topicPart.
    base::Result<std::vector<Received>> ReceivedSoFar(const std::string& topicPart = "");

    [[nodiscard]] const std::string& MqttAddress() const { return mqtt_; }
    [[nodiscard]] const std::string& ControlAddress() const { return control_; }

    /// Ends the process (SIGTERM, SIGKILL after five seconds). Harmless twice.
    void Stop();

  private:
    TestEdgeProcess() = default;
    base::Result<std::string> command(const std::string& line, std::chrono::milliseconds extra);
    pid_t pid_ = -1;
    std::string mqtt_;
    std::string control_;
    net::ConnPtr conn_;
    std::string pending_;  // bytes read after the last answer line
};

/// A mosquitto broker and a testedge on it, for the suites of the connector and above.
struct EdgeEnvironment {
    std::unique_ptr<mqtttest::Mosquitto> broker;
    std::unique_ptr<TestEdgeProcess> edge;

    /// The broker with extraConfig lines, then testedge with args.
    static base::Result<EdgeEnvironment> Start(const std::vector<std::string>& args = {},
                                               const std::string& extraConfig = "");
};

/// Parses the JSON list that "received" and "wait" answer.
base::Result<std::vector<Received>> ParseReceived(const std::string& json);

}  // namespace kelvane::edgetest
