#pragma once

// The file sink of the file target; not part of the module's public interface.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/condition.h"
#include "base/error.h"
#include "base/time.h"

namespace kelvane::logging {

/// Where buffered bytes go (the rotating file).
using writeFunc = std::function<base::Error(std::string_view)>;

/// A write buffer in front of out: writes collect until the next one would not fit or `Flush` is called; a
/// write is never split across two calls of out (one larger than the buffer goes through alone). A failure of
/// out is kept and returned by every later call until `Reset`. Not thread safe.
class bufferedWriter {
  public:
    bufferedWriter(writeFunc out, std::size_t size);
    base::Error Write(std::string_view p);
    base::Error Flush();
    /// Drops pending bytes and the kept failure; keeps the buffer and the destination.
    void Reset();
    [[nodiscard]] std::size_t Buffered() const { return buf_.size(); }

  private:
    writeFunc out_;
    std::size_t size_;
    std::string buf_;
    base::Error err_;
};

/// Reports a failed flush; by default "Unable to log. Err: %s" as a line on standard output and on
/// standard error.
using flushFailureFunc = std::function<void(const base::Error&)>;

/// The buffered writer under the sink mutex and the flusher task that flushes it every interval.
class fileSink {
  public:
    fileSink(writeFunc out, base::Duration interval, std::size_t bufferSize = 4096, flushFailureFunc onFailure = {});
    /// Stops the flusher and flushes what is left.
    ~fileSink();
    fileSink(const fileSink&) = delete;
    fileSink& operator=(const fileSink&) = delete;

    /// One write call for a whole line, so a flush never sees half a line.
    void Write(std::string_view line);
    /// Flushes now; a failure is reported and the writer reset (pending lines dropped).
    void Flush();

  private:
    void flusher();

    std::mutex mu_;  // the sink mutex
    bufferedWriter writer_;
    flushFailureFunc onFailure_;
    base::Duration interval_;

    std::mutex stopMu_;
    base::Condition stopCv_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace kelvane::logging
