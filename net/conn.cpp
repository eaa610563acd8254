#include "net/conn.h"

#include "net/errors.h"

namespace kelvane::net {

const base::Error& ErrHalfCloseUnsupported = base::Error::Lasting("half close not supported");

const base::Error& ErrWouldBlock = base::Error::Lasting("nothing to read yet");

base::Error Conn::CloseWrite() { return ErrHalfCloseUnsupported; }

IoResult Conn::ReadWithin(char* buf, std::size_t len, std::chrono::nanoseconds) { return Read(buf, len); }

// By value, as the overrides that keep fn take it.
bool Conn::NotifyReadable(std::function<void()>) { return false; }  // NOLINT(performance-unnecessary-value-param)

IoResult WriteAll(Writer& w, const char* buf, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
        IoResult r = w.Write(buf + done, len - done);
        done += r.n;
        if (r.err) {
            return {done, r.err};
        }
        if (r.n == 0) {
            // A writer that moves nothing without an error would spin forever.
            return {done, base::Error::New("short write")};
        }
    }
    return {done, {}};
}

IoResult ReadFull(Reader& r, char* buf, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
        IoResult res = r.Read(buf + done, len - done);
        done += res.n;
        if (res.err) {
            if (IsEOF(res.err) && done > 0 && done < len) {
                return {done, ErrUnexpectedEOF};
            }
            if (done == len) {
                return {done, {}};
            }
            return {done, res.err};
        }
    }
    return {done, {}};
}

}  // namespace kelvane::net
