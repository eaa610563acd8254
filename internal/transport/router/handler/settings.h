#pragma once

#include <chrono>
#include <functional>
#include <vector>

namespace kelvane::handler {

/// Time allowed for one exchange with a target: the answer head of a forwarded request, and each write and
/// header-line read of a CONNECT opening.
inline constexpr std::chrono::nanoseconds kExchangeTimeout = std::chrono::seconds(15);
/// Deadline put on both sides of a CONNECT stream once it runs; the target side's per-operation silence
/// time-out (of the dialer's connections) is what really ends an idle stream.
inline constexpr std::chrono::nanoseconds kStreamDeadline = std::chrono::hours(24 * 365);

/// How long a peer may take nothing and send nothing: a forwarded answer that the client does not take for
/// this long is given up, and so is a CONNECT stream whose tunnel side (after the target's side ended) moves
/// nothing for this long. The same as the dialer's silence time-out of the target side.
inline constexpr std::chrono::nanoseconds kSilenceTimeout = std::chrono::seconds(60);

/// What the router and both handlers are told from outside: the http-dump option and the time-outs.
struct Settings {
    /// Log request heads (credentials masked) at Debug.
    bool httpDump = false;
    std::chrono::nanoseconds exchangeTimeout = kExchangeTimeout;
    std::chrono::nanoseconds streamDeadline = kStreamDeadline;
    std::chrono::nanoseconds silenceTimeout = kSilenceTimeout;
};

using Option = std::function<void(Settings&)>;

inline Option WithHTTPDump(bool on) {
    return [on](Settings& s) { s.httpDump = on; };
}
inline Option WithExchangeTimeout(std::chrono::nanoseconds d) {
    return [d](Settings& s) { s.exchangeTimeout = d; };
}
inline Option WithStreamDeadline(std::chrono::nanoseconds d) {
    return [d](Settings& s) { s.streamDeadline = d; };
}

inline Option WithSilenceTimeout(std::chrono::nanoseconds d) {
    return [d](Settings& s) { s.silenceTimeout = d; };
}

/// The defaults with opts applied in order.
inline Settings MakeSettings(const std::vector<Option>& opts) {
    Settings s;
    for (const auto& opt : opts) {
        if (opt) {
            opt(s);
        }
    }
    return s;
}

}  // namespace kelvane::handler
