#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "platform/datagram_socket.h"

namespace kelvane::platform {

/// The kinds of event-log entries.
enum class EventType { Information, Warning, Error };

/// The syslog socket of the machine.
inline constexpr std::string_view kDefaultSyslogSocketPath = "/dev/log";

/// The event log of this OS: syslog datagrams ("<PRI>Mmm dd hh:mm:ss source[pid]: text", facility daemon) with
/// the event source as identity. Thread safe.
class EventLog {
  public:
    struct Options {
        /// The syslog socket; `EventLogSocketPath()` if empty.
        std::string socketPath;
        /// The time stamp of entries (shown in its own offset); the machine clock in the local zone if empty.
        std::function<base::Time()> now;
    };

    /// Registers the event source: connects to the syslog socket. Fails if no syslog daemon listens there.
    static base::Result<std::unique_ptr<EventLog>> Open(std::string source, Options opts = {});

    /// Writes one entry. Information is severity info, Warning warning, Error err. The event id is part of the
    /// contract of the Windows call and is not shown by syslog.
    base::Error Report(EventType type, std::uint32_t eventId, std::string_view text);

    EventLog(std::string source, Options opts, std::unique_ptr<DatagramSocket> sock);

  private:
    std::string source_;
    Options opts_;
    std::unique_ptr<DatagramSocket> sock_;
};

/// The syslog socket the event log of the process opens (a setting, so tests bind their own socket).
void SetEventLogSocketPath(std::string path);
std::string EventLogSocketPath();

}  // namespace kelvane::platform
