#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane::mqttconnector {

/// Outside text as it may appear in a log line: control bytes written as \xNN and anything beyond max bytes
/// cut, with the full length noted, so that a broker cannot forge lines or flood the log.
std::string logText(std::string_view s, std::size_t max = 1024);

/// Whether s can stand in one level of an MQTT topic and in a Ditto topic token: non-empty printable ASCII
/// without "/", "+", "#", '"', "\" or a blank.
bool isTopicToken(std::string_view s);

}  // namespace kelvane::mqttconnector
