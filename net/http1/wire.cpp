#include "net/http1/wire.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <optional>

#include "base/sprintf.h"
#include "net/errors.h"
#include "net/http/grammar.h"
#include "net/prefix_conn.h"

namespace kelvane::http1 {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// A Beast stream over a Conn. End of stream is reported exactly as asio::error::eof, which is what the parser
// expects; any other failure keeps the Conn's error so that it reaches the caller unchanged.
class connStream {
  public:
    explicit connStream(net::Conn& c) : conn_(c) {}

    template <typename MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        const auto b = *boost::asio::buffer_sequence_begin(buffers);
        if (b.size() == 0) {
            ec = {};
            return 0;
        }
        net::IoResult r = conn_.Read(static_cast<char*>(b.data()), b.size());
        if (r.n > 0) {
            ec = {};
            return r.n;
        }
        if (r.err == net::ErrEOF) {
            ec = boost::asio::error::eof;
        } else {
            err_ = r.err ? r.err : base::Error::New("read returned nothing");
            ec = boost::asio::error::fault;
        }
        return 0;
    }
    template <typename MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return n;
    }

    template <typename ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
        // The whole sequence goes out in one write.
        std::string all;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            const boost::asio::const_buffer b = *it;
            all.append(static_cast<const char*>(b.data()), b.size());
        }
        net::IoResult r = net::WriteAll(conn_, all);
        if (r.err) {
            err_ = r.err;
            ec = boost::asio::error::fault;
        } else {
            ec = {};
        }
        return r.n;
    }
    template <typename ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return n;
    }

    // The Conn's error behind a failure this stream reported, if any (taken once).
    base::Error TakeError() { return std::exchange(err_, base::Error()); }

  private:
    net::Conn& conn_;
    base::Error err_;
};

}  // namespace

base::Error CheckRequestHead(std::string_view method, std::string_view target, std::string_view host,
                             const http::Header& header) {
    if (!http::IsToken(method)) {
        return base::Errorf("http1: invalid method %q", method);
    }
    if (!http::ValidRequestTarget(target)) {
        return base::Error::New("http1: invalid request target");
    }
    if (!http::ValidFieldValue(host)) {
        return base::Error::New("http1: invalid header field Host");
    }
    for (const auto& [name, values] : header) {
        if (!http::IsToken(name)) {
            return base::Errorf("http1: invalid header field name %q", name);
        }
        for (const auto& v : values) {
            if (!http::ValidFieldValue(v)) {
                return base::Error::New("http1: invalid header field " + name);
            }
        }
    }
    return {};
}

base::Error WriteRequestHead(net::Conn& conn, const RequestHead& head) {
    if (auto err = CheckRequestHead(head.method, head.target, head.host, head.header); err) {
        return err;
    }
    try {
        bhttp::request<bhttp::empty_body> req;
        req.method_string(head.method);
        req.target(head.target);
        req.version(11);
        if (!head.host.empty()) {
            req.set(bhttp::field::host, head.host);
        }
        for (const auto& [name, values] : head.header) {
            if (!head.host.empty() && beast::iequals(name, "Host")) {
                continue;  // the explicit host wins
            }
            for (const auto& v : values) {
                req.insert(name, v);
            }
        }
        connStream stream(conn);
        bhttp::request_serializer<bhttp::empty_body> sr{req};
        boost::system::error_code ec;
        bhttp::write_header(stream, sr, ec);
        if (ec) {
            if (auto err = stream.TakeError()) {
                return err;
            }
            return base::Error::New("http1: write request head: " + ec.message());
        }
    } catch (const std::exception& e) {
        return base::Error::New(std::string("http1: write request head: ") + e.what());
    }
    return {};
}

struct Response::Impl {
    explicit Impl(net::ConnPtr c) : conn(std::move(c)), stream(*conn) {}
    net::ConnPtr conn;
    connStream stream;
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::buffer_body> parser;
    ResponseHead head;
    bool bodyDone = false;
};

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::~Response() = default;

const ResponseHead& Response::Head() const { return impl_->head; }

net::IoResult Response::ReadBody(char* buf, std::size_t len) {
    Impl& im = *impl_;
    if (im.bodyDone || im.head.bodyless || im.parser.is_done()) {
        im.bodyDone = true;
        return {0, net::ErrEOF};
    }
    if (len == 0) {
        return {};
    }
    try {
        for (;;) {
            auto& body = im.parser.get().body();
            body.data = buf;
            body.size = len;
            boost::system::error_code ec;
            bhttp::read_some(im.stream, im.buffer, im.parser, ec);
            const std::size_t n = len - body.size;
            body.data = nullptr;
            if (ec == bhttp::error::need_buffer) {
                ec = {};
            }
            if (ec) {
                if (auto err = im.stream.TakeError()) {
                    return {n, err};
                }
                if (ec == bhttp::error::partial_message || ec == boost::asio::error::eof) {
                    return {n, net::ErrUnexpectedEOF};
                }
                return {n, base::Error::New("http1: malformed body: " + ec.message())};
            }
            if (n > 0) {
                return {n, {}};
            }
            if (im.parser.is_done()) {
                im.bodyDone = true;
                return {0, net::ErrEOF};
            }
        }
    } catch (const std::exception& e) {
        return {0, base::Error::New(std::string("http1: read body: ") + e.what())};
    }
}

base::Result<std::string> Response::ReadAllBody(std::size_t limit) {
    std::string out;
    char buf[16 * 1024];
    for (;;) {
        net::IoResult r = ReadBody(buf, sizeof buf);
        out.append(buf, r.n);
        if (out.size() > limit) {
            return base::Error::New("http1: body larger than " + std::to_string(limit) + " bytes");
        }
        if (r.err == net::ErrEOF) {
            return out;
        }
        if (r.err) {
            return r.err;
        }
    }
}

net::ConnPtr Response::TakeConn() {
    Impl& im = *impl_;
    const auto data = im.buffer.data();
    std::string ahead(static_cast<const char*>(data.data()), data.size());
    im.buffer.consume(im.buffer.size());
    return net::WithPrefix(im.conn, std::move(ahead));
}

base::Result<std::unique_ptr<Response>> ReadResponseHead(net::ConnPtr conn, const ReadHeadOptions& opts) {
    if (!conn) {
        return base::Error::New("http1: no connection");
    }
    auto im = std::make_unique<Response::Impl>(std::move(conn));
    try {
        im->parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts.headLimit, UINT32_MAX)));
        im->parser.body_limit(boost::none);  // bodies are streamed by the caller
        const bool isHead = beast::iequals(opts.requestMethod, "HEAD");
        if (isHead) {
            im->parser.skip(true);
        }
        boost::system::error_code ec;
        bhttp::read_header(im->stream, im->buffer, im->parser, ec);
        if (ec) {
            if (auto err = im->stream.TakeError()) {
                return err;
            }
            if (ec == bhttp::error::end_of_stream) {
                return net::ErrEOF;
            }
            if (ec == bhttp::error::partial_message || ec == boost::asio::error::eof) {
                return net::ErrUnexpectedEOF;
            }
            if (ec == bhttp::error::header_limit) {
                return base::Error::New("http1: answer head larger than " + std::to_string(opts.headLimit) + " bytes");
            }
            return base::Error::New("http1: malformed answer head: " + ec.message());
        }
        const auto& msg = im->parser.get();
        ResponseHead& h = im->head;
        h.status = static_cast<int>(msg.result_int());
        h.reason = std::string(msg.reason());
        h.versionMajor = static_cast<int>(msg.version() / 10);
        h.versionMinor = static_cast<int>(msg.version() % 10);
        for (const auto& f : msg) {
            h.header.Add(std::string(f.name_string()), std::string(f.value()));
        }
        if (const auto cl = im->parser.content_length()) {
            h.contentLength = static_cast<std::int64_t>(*cl);
        }
        h.chunked = im->parser.chunked();
        h.keepAlive = im->parser.keep_alive();
        const bool connect2xx = beast::iequals(opts.requestMethod, "CONNECT") && h.status >= 200 && h.status < 300;
        h.bodyless = isHead || connect2xx || im->parser.is_done() || (h.status >= 100 && h.status < 200) ||
                     h.status == 204 || h.status == 304;
    } catch (const std::exception& e) {
        return base::Error::New(std::string("http1: read answer head: ") + e.what());
    }
    return std::make_unique<Response>(std::move(im));
}

}  // namespace kelvane::http1
