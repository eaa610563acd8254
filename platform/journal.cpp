#include "platform/journal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "platform/fd_write.h"
#include "platform/sys_error.h"

namespace kelvane::platform {

namespace {

std::mutex& pathMu() {
    static std::mutex mu;
    return mu;
}
std::string& pathSetting() {
    static std::string path(kDefaultJournalSocketPath);
    return path;
}

bool tooLarge(const base::Error& err) {
    const auto* info = base::As<SysErrorInfo>(err);
    return info != nullptr && (info->Errno() == EMSGSIZE || info->Errno() == ENOBUFS);
}

}  // namespace

void SetJournalSocketPath(std::string path) {
    std::lock_guard lock(pathMu());
    pathSetting() = std::move(path);
}

std::string JournalSocketPath() {
    std::lock_guard lock(pathMu());
    return pathSetting();
}

base::Result<std::unique_ptr<Journal>> Journal::Open(std::string socketPath) {
    if (socketPath.empty()) {
        socketPath = JournalSocketPath();
    }
    auto sock = std::make_unique<DatagramSocket>(std::move(socketPath));
    if (auto err = sock->Connect()) {
        return err;
    }
    return std::make_unique<Journal>(std::move(sock));
}

std::string Journal::Encode(const std::vector<JournalField>& fields) {
    std::string out;
    for (const auto& f : fields) {
        out += f.name;
        if (f.value.find('\n') == std::string::npos) {
            out += '=';
            out += f.value;
        } else {
            out += '\n';
            std::uint64_t len = f.value.size();
            for (int i = 0; i < 8; ++i) {
                out += static_cast<char>((len >> (8 * i)) & 0xFF);  // little endian
            }
            out += f.value;
        }
        out += '\n';
    }
    return out;
}

base::Error Journal::Send(const std::vector<JournalField>& fields) {
    std::string data = Encode(fields);
    base::Error err = sock_->Send(data);
    if (!tooLarge(err)) {
        return err;
    }
    int fd = ::memfd_create("journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return SysError("memfd_create", "", errno);
    }
    if (int e = WriteAllFd(fd, data); e != 0) {
        ::close(fd);
        return SysError("write", "memfd", e);
    }
    // The journal only accepts a memory file that can no longer change.
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        int e = errno;
        ::close(fd);
        return SysError("fcntl", "memfd", e);
    }
    err = sock_->SendFd(fd);
    ::close(fd);
    return err;
}

}  // namespace kelvane::platform
