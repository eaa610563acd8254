#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/signal_stack.h"
#include "base/sprintf.h"
#include "logging/file_sink.h"
#include "logging/logger.h"
#include "logging/target.h"
#include "platform/fallback_log.h"
#include "platform/fd_write.h"
#include "platform/rotating_file.h"

namespace kelvane::logging {

namespace {

constexpr std::size_t kFileBufferSize = 4096;
constexpr auto kFlushInterval = std::chrono::milliseconds(25);
constexpr std::int64_t kDefaultMaxSizeMB = 25;

void reportFlushFailure(const base::Error& err) {
    std::string line = base::Sprintf("Unable to log. Err: %s\n", err.Text());
    platform::WriteAllFd(STDOUT_FILENO, line);
    platform::WriteAllFd(STDERR_FILENO, line);
}

void append2(std::string& out, int v) {
    out.push_back(static_cast<char>('0' + (v / 10) % 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

// The process-wide sink, created once and never destroyed (tasks may log while the process exits).
struct processSink {
    std::unique_ptr<platform::RotatingFile> file;
    std::unique_ptr<fileSink> sink;
};

std::mutex initMu;  // the "initialized" guard
processSink* theSink = nullptr;

fileSink* currentSink() {
    std::lock_guard lock(initMu);
    return theSink != nullptr ? theSink->sink.get() : nullptr;
}

void flushAtExit() { Flush(); }

class fileLogger : public targetLogger {
  public:
    explicit fileLogger(fileSink& sink) : sink_(sink) {}

    void SendLog(std::string_view unit, const AdditionalLogInfo& details, LogLevel level,
                 std::string_view message) override {
        std::string buf = pool_.Get();
        auto c = lineTime().Fields();
        append2(buf, c.month);
        buf.push_back('/');
        append2(buf, c.day);
        buf.push_back('/');
        append2(buf, static_cast<int>(c.year / 100));
        append2(buf, static_cast<int>(c.year % 100));
        buf.push_back(' ');
        append2(buf, c.hour);
        buf.push_back(':');
        append2(buf, c.minute);
        buf.push_back(':');
        append2(buf, c.second);
        appendConsoleTag(buf, unit);
        buf.append(level.Prefix());
        appendDetails(buf, details);
        buf.append(message);
        buf.push_back('\n');
        sink_.Write(buf);
        pool_.Put(std::move(buf));
    }

  private:
    fileSink& sink_;
    syncPoolBufPool pool_;
};

}  // namespace

// --- bufferedWriter ---

bufferedWriter::bufferedWriter(writeFunc out, std::size_t size) : out_(std::move(out)), size_(size) {
    buf_.reserve(size_);
}

base::Error bufferedWriter::Write(std::string_view p) {
    if (err_) {
        return err_;
    }
    // A write is never split: what does not fit sends the buffer on first, so every block that goes out ends
    // where a write ended (a whole line), and the file rotates only between lines.
    if (p.size() > size_ - buf_.size() && Flush()) {
        return err_;
    }
    if (p.size() > size_) {
        err_ = out_(p);
        return err_;
    }
    buf_.append(p);
    return {};
}

base::Error bufferedWriter::Flush() {
    if (err_) {
        return err_;
    }
    if (buf_.empty()) {
        return {};
    }
    err_ = out_(buf_);
    if (!err_) {
        buf_.clear();
    }
    return err_;
}

void bufferedWriter::Reset() {
    buf_.clear();
    if (buf_.capacity() < size_) {
        buf_.reserve(size_);
    }
    err_ = {};
}

// --- fileSink ---

fileSink::fileSink(writeFunc out, base::Duration interval, std::size_t bufferSize, flushFailureFunc onFailure)
    : writer_(std::move(out), bufferSize), onFailure_(std::move(onFailure)), interval_(interval) {
    if (!onFailure_) {
        onFailure_ = reportFlushFailure;
    }
    thread_ = std::thread([this] { flusher(); });
}

fileSink::~fileSink() {
    {
        std::lock_guard lock(stopMu_);
        stop_ = true;
    }
    stopCv_.NotifyAll();
    thread_.join();
    Flush();
}

void fileSink::Write(std::string_view line) {
    std::lock_guard lock(mu_);
    (void)writer_.Write(line);
}

void fileSink::Flush() {
    base::Error err;
    {
        std::lock_guard lock(mu_);
        err = writer_.Flush();
    }
    if (!err) {
        return;
    }
    onFailure_(err);
    std::lock_guard lock(mu_);
    writer_.Reset();
}

void fileSink::flusher() {
    base::SignalStack signalStack;  // a crash here is reported like one in a task
    std::unique_lock lock(stopMu_);
    while (!stop_) {
        stopCv_.WaitFor(lock, interval_, [this] { return stop_; });
        if (stop_) {
            break;
        }
        lock.unlock();
        Flush();
        lock.lock();
    }
}

// --- public operations ---

void SetTargetFile(const std::string& path, int maxSizeMB, int maxBackups) {
    fileSink* sink = nullptr;
    {
        std::lock_guard lock(initMu);
        if (theSink == nullptr) {
            auto* ps = new processSink();
            platform::RotatingFile::Options opts;
            opts.path = path;
            opts.maxSizeBytes = (maxSizeMB > 0 ? maxSizeMB : kDefaultMaxSizeMB) << 20;
            opts.maxBackups = maxBackups;
            opts.now = [] { return lineTime(); };
            ps->file = std::make_unique<platform::RotatingFile>(std::move(opts));
            // The folder is made now, not at the first flush, so the crash-report file beside the log can be
            // created at the very first start.
            if (auto err = ps->file->Open()) {
                platform::FallbackLog().Printf("Unable to open log file %s: %v", path, err);
            }
            platform::RotatingFile* file = ps->file.get();
            ps->sink = std::make_unique<fileSink>([file](std::string_view p) { return file->Write(p); }, kFlushInterval,
                                                  kFileBufferSize);
            theSink = ps;
            std::atexit(flushAtExit);
        }
        sink = theSink->sink.get();
    }
    setTarget(std::make_shared<fileLogger>(*sink), LogTarget::File);
}

void Flush() {
    if (fileSink* sink = currentSink()) {
        sink->Flush();
    }
}

}  // namespace kelvane::logging
