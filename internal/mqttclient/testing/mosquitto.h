#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/testing/files.h"

namespace kelvane::mqtttest {

/// A real mosquitto broker on 127.0.0.1 and a free port, with anonymous access, no persistence and its log in a
/// private temporary directory. Only this object's own process is ever signalled (by its process id). Stopped when
/// destroyed. Not thread safe: one test task drives it.
class Mosquitto {
  public:
    /// Starts the broker and waits until it accepts connections. extraConfig holds further lines of the
    /// configuration file (for example "max_queued_messages 20000\n").
    static base::Result<std::unique_ptr<Mosquitto>> Start(const std::string& extraConfig = "");
    ~Mosquitto();
    Mosquitto(const Mosquitto&) = delete;
    Mosquitto& operator=(const Mosquitto&) = delete;

    [[nodiscard]] int Port() const { return port_; }
    /// "127.0.0.1:PORT".
    [[nodiscard]] std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    /// "tcp://127.0.0.1:PORT", the broker URL of the MQTT client.
    [[nodiscard]] std::string URL() const { return "tcp://" + Address(); }
    [[nodiscard]] bool Running() const { return pid_ > 0; }

    /// Ends the broker (SIGTERM, then SIGKILL after five seconds) and waits for it; clients see their connection
    /// close. Harmless when it is not running.
    void Stop();
    /// Starts it again on the same port (after `Stop`) and waits until it accepts connections.
    base::Error Restart();
    /// Freezes the broker (SIGSTOP): connections stay open but nothing is answered. `Resume` thaws it; `Stop` and
    /// the destructor thaw it first.
    void Pause();
    void Resume();
    /// The broker's log so far.
    [[nodiscard]] std::string Log() const;

  private:
    Mosquitto() = default;
    base::Error launch();

    testing::TempDir dir_{"kelvane-mosquitto"};  // removed after the process has stopped
    std::string conf_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool paused_ = false;
};

}  // namespace kelvane::mqtttest
