#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/url.h"
#include "net/conn.h"

namespace kelvane::http {

/// "content-type" -> "Content-Type", as HTTP/1.1 peers and the header map expect.
std::string CanonicalHeaderKey(std::string_view key);
/// Whether `CanonicalHeaderKey` leaves key as it is (without building the canonical form).
bool IsCanonicalHeaderKey(std::string_view key);

/// A header map keyed by canonical names, each with its values in order.
class Header {
  public:
    using Map = std::map<std::string, std::vector<std::string>>;
    /// The first value, empty if absent.
    [[nodiscard]] std::string Get(std::string_view key) const;
    [[nodiscard]] const std::vector<std::string>& Values(std::string_view key) const;
    [[nodiscard]] bool Has(std::string_view key) const;
    void Set(std::string_view key, std::string value);
    void Add(std::string_view key, std::string value);
    void Del(std::string_view key);
    /// Direct access by a key that is already canonical (or deliberately not, as for HTTP/2 names).
    std::vector<std::string>& operator[](const std::string& rawKey) { return map_[rawKey]; }
    [[nodiscard]] Map::const_iterator begin() const { return map_.begin(); }
    [[nodiscard]] Map::const_iterator end() const { return map_.end(); }
    [[nodiscard]] bool empty() const { return map_.empty(); }
    [[nodiscard]] std::size_t size() const { return map_.size(); }
    [[nodiscard]] Map& raw() { return map_; }
    [[nodiscard]] const Map& raw() const { return map_; }
    friend bool operator==(const Header&, const Header&) = default;

  private:
    Map map_;
};

/// A request body: read until `ErrEOF`; `Close` releases it (the server resets an unread stream's credit).
class Body : public net::Reader {
  public:
    virtual void Close() {}
};
using BodyPtr = std::shared_ptr<Body>;

struct Request {
    std::string method;
    base::Url url;
    std::string requestURI;
    std::string host;
    std::string proto = "HTTP/1.1";
    int protoMajor = 1;
    int protoMinor = 1;
    Header header;
    Header trailer;
    BodyPtr body;                    // never null while served; an empty body when `noBody`
    std::int64_t contentLength = 0;  // -1 when unknown
    bool noBody = false;             // the HEADERS frame ended the stream
    std::string remoteAddr;
    base::Context ctx = base::Context::Background();
    bool close = false;  // HTTP/1.1: the connection ends after this exchange
};

/// The stream of a taken-over HTTP/2 request, as a Conn, with its stream id.
class StreamConn : public net::Conn {
  public:
    [[nodiscard]] virtual std::int32_t StreamID() const = 0;
};

class ResponseWriter {
  public:
    virtual ~ResponseWriter() = default;
    virtual Header& GetHeader() = 0;
    /// Sends the head with the status; later calls are ignored. `Write` implies 200.
    virtual void WriteHeader(int status) = 0;
    virtual net::IoResult Write(const char* buf, std::size_t len) = 0;
    net::IoResult Write(std::string_view s) { return Write(s.data(), s.size()); }
    /// Pushes the head and any buffered data to the peer now. Writers that cannot return an error.
    virtual base::Error Flush() { return base::Error::New("flush not supported"); }
    [[nodiscard]] virtual bool CanFlush() const { return false; }
    /// Takes over the stream as a raw byte stream; the writer must not be used afterwards.
    virtual base::Result<std::shared_ptr<net::Conn>> Hijack() { return base::Error::New("hijack not supported"); }
    [[nodiscard]] virtual bool CanHijack() const { return false; }
    /// Bounds each later `Write` that has to wait for the client: one during which the client takes nothing
    /// for d fails with a time-out error (`net::IsTimeout`). Zero: no bound. A stream taken over afterwards
    /// keeps the bound for its writes. Writers that never wait ignore it.
    virtual void SetWriteTimeout(std::chrono::nanoseconds /*d*/) {}
    /// How many bytes a `Write` takes now without waiting for the client (the head goes out first); with wait,
    /// first waits until that is at least one, bounded as a `Write` is. A copy that reads no more than this
    /// holds nothing while its client takes nothing. Writers that never wait: the largest size at once.
    virtual net::IoResult Room(bool /*wait*/) { return {std::numeric_limits<std::size_t>::max(), {}}; }
    /// Ends the answer as broken, so that the client sees it cut off rather than complete (an HTTP/2 stream
    /// is reset). The writer must not be used afterwards.
    virtual base::Error Abort() { return base::Error::New("abort not supported"); }
    /// For a handler whose work goes on without its task (a taken-over stream relayed on readiness, a request
    /// waiting for a pooled connection): the exchange then ends when the returned function is called, once,
    /// from any task, instead of when the handler returns; the writer stays valid until then, the request only
    /// until the handler returns. The handler must see to it that the function runs, also when the request's
    /// context ends. Empty when the writer cannot do this: the handler then finishes its work before it returns.
    virtual std::function<void()> FinishLater() { return {}; }
};

class Handler {
  public:
    virtual ~Handler() = default;
    virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

/// A function as a `Handler`.
class HandlerFunc : public Handler {
  public:
    using Func = std::function<void(ResponseWriter&, Request&)>;
    explicit HandlerFunc(Func f) : f_(std::move(f)) {}
    void ServeHTTP(ResponseWriter& w, Request& r) override { f_(w, r); }

  private:
    Func f_;
};

/// Status text of RFC 9110 ("Bad Gateway"), empty for unknown codes.
std::string StatusText(int code);

}  // namespace kelvane::http
