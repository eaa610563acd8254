#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/conn.h"
#include "net/errors.h"

namespace kelvane::http2::testing {

/// A hand-driven HTTP/2 client for tests: builds frames byte by byte (HPACK through nghttp2's coder, so that
/// illegal fields can be sent too) and parses what the server answers. Tracks the flow-control windows the
/// server grants so that `SendData` never overruns them.
class FramePeer {
  public:
    using Fields = std::vector<std::pair<std::string, std::string>>;

    struct Frame {
        std::uint8_t type = 0;
        std::uint8_t flags = 0;
        std::int32_t id = 0;
        std::string payload;
        Fields fields;  // decoded HEADERS block
        [[nodiscard]] bool endStream() const { return (flags & NGHTTP2_FLAG_END_STREAM) != 0; }
        [[nodiscard]] std::uint32_t u32(std::size_t at) const {
            auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(payload[i])); };
            return (b(at) << 24) | (b(at + 1) << 16) | (b(at + 2) << 8) | b(at + 3);
        }
        [[nodiscard]] std::string field(const std::string& name) const {
            for (const auto& [n, v] : fields) {
                if (n == name) {
                    return v;
                }
            }
            return {};
        }
    };

    explicit FramePeer(net::ConnPtr conn) : conn_(std::move(conn)) {
        nghttp2_hd_deflate_new(&deflater_, 4096);
        nghttp2_hd_inflate_new(&inflater_);
    }
    ~FramePeer() {
        nghttp2_hd_deflate_del(deflater_);
        nghttp2_hd_inflate_del(inflater_);
    }
    FramePeer(const FramePeer&) = delete;
    FramePeer& operator=(const FramePeer&) = delete;

    net::Conn& conn() { return *conn_; }

    /// Client preface and an empty SETTINGS frame.
    void Preface(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings = {}) {
        std::string out = NGHTTP2_CLIENT_MAGIC;
        std::string p;
        for (auto [id, v] : settings) {
            p += be16(id) + be32(v);
        }
        out += frame(NGHTTP2_SETTINGS, 0, 0, p);
        write(out);
    }
    void SettingsAck() { write(frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, "")); }

    std::string Encode(const Fields& fields) {
        std::vector<nghttp2_nv> nva;
        for (const auto& [n, v] : fields) {
            nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                           reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                           NGHTTP2_NV_FLAG_NONE});
        }
        std::string block(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
        ssize_t n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<std::uint8_t*>(block.data()), block.size(),
                                          nva.data(), nva.size());
        block.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return block;
    }

    /// HEADERS (split into CONTINUATION frames of at most maxFrame bytes).
    void Headers(std::int32_t id, const Fields& fields, bool endStream, std::size_t maxFrame = 16384) {
        std::string block = Encode(fields);
        std::string out;
        std::size_t off = 0;
        bool first = true;
        do {
            std::size_t k = std::min(maxFrame, block.size() - off);
            bool last = off + k == block.size();
            std::uint8_t flags = last ? NGHTTP2_FLAG_END_HEADERS : 0;
            if (first && endStream) {
                flags |= NGHTTP2_FLAG_END_STREAM;
            }
            out += frame(first ? NGHTTP2_HEADERS : NGHTTP2_CONTINUATION, flags, id, block.substr(off, k));
            off += k;
            first = false;
        } while (off < block.size());
        write(out);
    }

    /// A GET request head with END_STREAM.
    void Get(std::int32_t id, const std::string& path, const Fields& extra = {}) {
        Fields f = {{":method", "GET"}, {":scheme", "https"}, {":authority", "test"}, {":path", path}};
        f.insert(f.end(), extra.begin(), extra.end());
        Headers(id, f, true);
    }

    /// One DATA frame, ignoring flow control.
    void RawData(std::int32_t id, const std::string& data, bool endStream) {
        write(frame(NGHTTP2_DATA, endStream ? NGHTTP2_FLAG_END_STREAM : 0, id, data));
        connWindow_ -= static_cast<std::int64_t>(data.size());
        streamWindow(id) -= static_cast<std::int64_t>(data.size());
    }

    /// n bytes of DATA (byte i is i % 251) within the windows, reading frames while waiting for credit; the
    /// frames read meanwhile are kept for `Next`. False if the time-out passes first.
    bool SendData(std::int32_t id, std::size_t n, bool endStream,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::size_t sent = 0;
        while (sent < n || (n == 0 && endStream)) {
            std::int64_t room =
                std::min<std::int64_t>({connWindow_, streamWindow(id), 16384, static_cast<std::int64_t>(n - sent)});
            if (room <= 0 && n > 0) {
                auto f = readFrame(deadline);
                if (!f) {
                    return false;
                }
                pending_.push_back(std::move(*f));
                continue;
            }
            std::string chunk(static_cast<std::size_t>(std::max<std::int64_t>(room, 0)), '\0');
            for (std::size_t i = 0; i < chunk.size(); ++i) {
                chunk[i] = static_cast<char>((sent + i) % 251);
            }
            sent += chunk.size();
            RawData(id, chunk, endStream && sent == n);
            if (n == 0) {
                break;
            }
        }
        return true;
    }

    void Rst(std::int32_t id, std::uint32_t code) { write(frame(NGHTTP2_RST_STREAM, 0, id, be32(code))); }
    void WindowUpdate(std::int32_t id, std::uint32_t inc) { write(frame(NGHTTP2_WINDOW_UPDATE, 0, id, be32(inc))); }
    void Ping() { write(frame(NGHTTP2_PING, 0, 0, std::string(8, 'p'))); }

    /// The next frame from the server, or nothing after the time-out or the end of the connection.
    std::optional<Frame> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (!pending_.empty()) {
            Frame f = std::move(pending_.front());
            pending_.erase(pending_.begin());
            return f;
        }
        return readFrame(std::chrono::steady_clock::now() + timeout);
    }

    /// Skips frames until one matches; nothing if none does in time.
    template <typename Pred>
    std::optional<Frame> Until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            auto f = Next(left);
            if (!f) {
                return std::nullopt;
            }
            if (pred(*f)) {
                return f;
            }
        }
    }
    std::optional<Frame> UntilType(std::uint8_t type, std::int32_t id = -1) {
        return Until([&](const Frame& f) { return f.type == type && (id < 0 || f.id == id); });
    }

    /// Answers the server's SETTINGS and reads up to its connection WINDOW_UPDATE.
    void Handshake() {
        Preface();
        auto s = UntilType(NGHTTP2_SETTINGS);
        SettingsAck();
        (void)s;
    }

    [[nodiscard]] std::int64_t connWindow() const { return connWindow_; }

    static std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
    static std::string be32(std::uint32_t v) {
        return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 8) & 0xff),
                static_cast<char>(v & 0xff)};
    }
    static std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t id, const std::string& payload) {
        std::string h;
        auto len = static_cast<std::uint32_t>(payload.size());
        h += static_cast<char>((len >> 16) & 0xff);
        h += static_cast<char>((len >> 8) & 0xff);
        h += static_cast<char>(len & 0xff);
        h += static_cast<char>(type);
        h += static_cast<char>(flags);
        h += be32(static_cast<std::uint32_t>(id));
        return h + payload;
    }

    void write(const std::string& s) { net::WriteAll(*conn_, s.data(), s.size()); }

  private:
    std::int64_t& streamWindow(std::int32_t id) {
        auto it = streamWindows_.find(id);
        if (it == streamWindows_.end()) {
            it = streamWindows_.emplace(id, peerInitialWindow_).first;
        }
        return it->second;
    }

    std::optional<Frame> readFrame(std::chrono::steady_clock::time_point deadline) {
        conn_->SetReadDeadline(deadline);
        char hd[9];
        if (net::ReadFull(*conn_, hd, 9).err) {
            return std::nullopt;
        }
        Frame f;
        std::size_t len = (static_cast<std::size_t>(static_cast<unsigned char>(hd[0])) << 16) |
                          (static_cast<std::size_t>(static_cast<unsigned char>(hd[1])) << 8) |
                          static_cast<unsigned char>(hd[2]);
        f.type = static_cast<std::uint8_t>(hd[3]);
        f.flags = static_cast<std::uint8_t>(hd[4]);
        f.id = static_cast<std::int32_t>(((static_cast<std::uint32_t>(static_cast<unsigned char>(hd[5])) << 24) |
                                          (static_cast<std::uint32_t>(static_cast<unsigned char>(hd[6])) << 16) |
                                          (static_cast<std::uint32_t>(static_cast<unsigned char>(hd[7])) << 8) |
                                          static_cast<unsigned char>(hd[8])) &
                                         0x7fffffff);
        f.payload.resize(len);
        if (len > 0 && net::ReadFull(*conn_, f.payload.data(), len).err) {
            return std::nullopt;
        }
        track(f);
        return f;
    }

    void track(Frame& f) {
        if (f.type == NGHTTP2_WINDOW_UPDATE && f.payload.size() == 4) {
            std::uint32_t inc = f.u32(0) & 0x7fffffff;
            if (f.id == 0) {
                connWindow_ += inc;
                connIncrements_ += inc;
            } else {
                streamWindow(f.id) += inc;
            }
        } else if (f.type == NGHTTP2_SETTINGS && (f.flags & NGHTTP2_FLAG_ACK) == 0) {
            for (std::size_t i = 0; i + 6 <= f.payload.size(); i += 6) {
                auto id = static_cast<std::uint16_t>((static_cast<unsigned char>(f.payload[i]) << 8) |
                                                     static_cast<unsigned char>(f.payload[i + 1]));
                if (id == NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE) {
                    std::int64_t v = f.u32(i + 2);
                    for (auto& [sid, w] : streamWindows_) {
                        w += v - peerInitialWindow_;
                    }
                    peerInitialWindow_ = v;
                }
            }
        } else if ((f.type == NGHTTP2_HEADERS || f.type == NGHTTP2_CONTINUATION)) {
            std::string block = f.payload;
            std::size_t off = 0;
            if (f.type == NGHTTP2_HEADERS && (f.flags & NGHTTP2_FLAG_PADDED) != 0) {
                off = 1;
            }
            if (f.type == NGHTTP2_HEADERS && (f.flags & NGHTTP2_FLAG_PRIORITY) != 0) {
                off += 5;
            }
            headerBlock_ += block.substr(std::min(off, block.size()));
            if ((f.flags & NGHTTP2_FLAG_END_HEADERS) != 0) {
                f.fields = decode(headerBlock_);
                headerBlock_.clear();
            }
        }
    }

    Fields decode(const std::string& block) {
        Fields out;
        const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
        std::size_t left = block.size();
        for (;;) {
            nghttp2_nv nv;
            int flags = 0;
            ssize_t rv = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
            if (rv < 0) {
                break;
            }
            in += rv;
            left -= static_cast<std::size_t>(rv);
            if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
                out.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                                 std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
            }
            if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
                nghttp2_hd_inflate_end_headers(inflater_);
                break;
            }
            if (rv == 0 && left == 0) {
                break;
            }
        }
        return out;
    }

    net::ConnPtr conn_;
    nghttp2_hd_deflater* deflater_ = nullptr;
    nghttp2_hd_inflater* inflater_ = nullptr;
    std::string headerBlock_;
    std::vector<Frame> pending_;
    std::int64_t connWindow_ = 65535;
    std::int64_t peerInitialWindow_ = 65535;
    std::int64_t connIncrements_ = 0;
    std::map<std::int32_t, std::int64_t> streamWindows_;
};

}  // namespace kelvane::http2::testing
