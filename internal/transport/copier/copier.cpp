#include "internal/transport/copier/copier.h"

#include <utility>

#include "net/errors.h"

namespace kelvane::copier {

const base::Error ErrShortWrite = base::Error::New("short write");

base::Error Copy(net::Writer& dst, net::Reader& src) {
    // One chunk per copy: the copy directions of a stream live as long as the stream, not per call.
    std::vector<char> buf(kCopyChunk);
    for (;;) {
        net::IoResult r = src.Read(buf.data(), buf.size());
        if (r.n > 0) {
            net::IoResult w = net::WriteAll(dst, buf.data(), r.n);
            if (w.err) {
                return w.err;
            }
            if (w.n != r.n) {
                return ErrShortWrite;
            }
        }
        if (r.err) {
            if (net::IsEOF(r.err)) {
                return base::Error();
            }
            return r.err;
        }
    }
}

namespace {

// The end of src is passed on as the end of dst's sending direction, so that dst's peer can still answer.
base::Error copyAndHalfClose(net::Conn& dst, net::Conn& src) {
    if (base::Error err = Copy(dst, src); err) {
        return err;
    }
    return dst.CloseWrite();
}

}  // namespace

void Copier::CopyFromBackend(base::Chan<base::Error>& done) const { done.Send(copyAndHalfClose(*User, *Backend)); }

void Copier::CopyToBackend(base::Chan<base::Error>& done) const { done.Send(copyAndHalfClose(*Backend, *User)); }

BufferPool::Buffer BufferPool::Get() {
    {
        std::lock_guard lock(mu_);
        if (!free_.empty()) {
            Buffer b = std::move(free_.back());
            free_.pop_back();
            return b;
        }
    }
    return std::make_unique<std::array<char, kBufferSize>>();
}

void BufferPool::Put(Buffer buf) {
    if (!buf) {
        return;
    }
    std::lock_guard lock(mu_);
    if (free_.size() < kMaxIdle) {
        free_.push_back(std::move(buf));
    }
}

std::size_t BufferPool::Idle() const {
    std::lock_guard lock(mu_);
    return free_.size();
}

}  // namespace kelvane::copier
