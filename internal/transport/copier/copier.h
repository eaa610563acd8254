#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "net/conn.h"

namespace kelvane::copier {

/// "short write": a writer accepted fewer bytes than it was given and reported no error.
extern const base::Error ErrShortWrite;

/// Copies bytes between a target connection (`User`) and a tunnel stream (`Backend`), one direction per call.
/// The two directions are meant to run on two tasks at once over one done channel with room for one value:
/// the first result tells the caller that a direction has ended, the second lands in the room and its task
/// ends without waiting. After a clean end of one direction the other one keeps running until it ends too.
struct Copier {
    net::ConnPtr User;
    net::ConnPtr Backend;

    /// Copies from Backend to User until Backend ends or either side fails; at Backend's end of stream it
    /// ends User's sending direction (`CloseWrite`), so that the other direction can go on. Then sends the
    /// result on done: no error when Backend ended and its end was passed on, else the read, write or
    /// half-close error.
    void CopyFromBackend(base::Chan<base::Error>& done) const;
    /// The same from User to Backend.
    void CopyToBackend(base::Chan<base::Error>& done) const;
};

/// Copies from src to dst until src ends (no error) or a read or write fails (that error). The chunk size is
/// `kCopyChunk`.
base::Error Copy(net::Writer& dst, net::Reader& src);
inline constexpr std::size_t kCopyChunk = 32 * 1024;

/// The size of the scratch buffers for header-line reading.
inline constexpr std::size_t kBufferSize = 1514;

/// Hands out scratch buffers of length and capacity `kBufferSize`. Safe for concurrent use; returned buffers
/// are kept for reuse up to a fixed number, so an idle pool holds a bounded amount of memory.
class BufferPool {
  public:
    using Buffer = std::unique_ptr<std::array<char, kBufferSize>>;
    /// A buffer of `kBufferSize` bytes; its contents are whatever the last user left.
    Buffer Get();
    /// Gives a buffer back for reuse; an empty pointer is ignored.
    void Put(Buffer buf);
    /// Buffers kept for reuse now.
    [[nodiscard]] std::size_t Idle() const;

    static constexpr std::size_t kMaxIdle = 256;

  private:
    mutable std::mutex mu_;
    std::vector<Buffer> free_;
};

}  // namespace kelvane::copier
