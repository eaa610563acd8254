#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/datagram_socket.h"

namespace kelvane::platform {

/// The journal's native socket.
inline constexpr std::string_view kDefaultJournalSocketPath = "/run/systemd/journal/socket";

/// One field of a journal entry. Names are upper-case letters, digits and underscores.
struct JournalField {
    std::string name;
    std::string value;
};

/// A client of the journal's native protocol: one datagram per entry ("NAME=value\n", or the length-prefixed
/// form for values with line breaks); an entry too large for a datagram is passed as a sealed memory file.
/// Unlike the library call, a missing journal is reported as a failure. Thread safe.
class Journal {
  public:
    /// Connects to the journal socket (`JournalSocketPath()` if socketPath is empty).
    static base::Result<std::unique_ptr<Journal>> Open(std::string socketPath = {});

    base::Error Send(const std::vector<JournalField>& fields);

    /// The wire form of an entry.
    static std::string Encode(const std::vector<JournalField>& fields);

    explicit Journal(std::unique_ptr<DatagramSocket> sock) : sock_(std::move(sock)) {}

  private:
    std::unique_ptr<DatagramSocket> sock_;
};

/// The journal socket the process opens (a setting, so tests bind their own socket).
void SetJournalSocketPath(std::string path);
std::string JournalSocketPath();

}  // namespace kelvane::platform
