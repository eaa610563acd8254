#include "platform/registry.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <system_error>

#include <unistd.h>

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/sprintf.h"
#include "platform/file_crypto.h"
#include "platform/read_file.h"
#include "platform/sys_error.h"

namespace kelvane::platform {

namespace {

// The registry file is a few keys; a bound keeps a misnamed path (a device, a huge file) from filling memory.
constexpr std::size_t kMaxRegistryFile = 1 << 20;
constexpr std::string_view kHivePrefix = "HKEY_LOCAL_MACHINE\\";
// The texts the other platform's registry gives for these failures.
constexpr const char* kNotFound = "The system cannot find the file specified.";
constexpr const char* kWrongType = "unexpected key value type";

std::mutex gRegistryMu;
RegistryPtr gRegistry;

template <typename M>
auto findFold(M& m, std::string_view name) {
    for (auto it = m.begin(); it != m.end(); ++it) {
        if (base::EqualFold(it->first, name)) {
            return it;
        }
    }
    return m.end();
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// A quoted text at the start of s with \" and \\ escapes; the rest of s after the closing quote.
std::optional<std::string> readQuoted(std::string_view& s) {
    if (s.empty() || s.front() != '"') {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '\\') {
            if (i + 1 >= s.size() || (s[i + 1] != '"' && s[i + 1] != '\\')) {
                return std::nullopt;
            }
            out.push_back(s[++i]);
        } else if (c == '"') {
            s.remove_prefix(i + 1);
            return out;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            return std::nullopt;
        } else {
            out.push_back(c);
        }
    }
    return std::nullopt;
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

class dataKey : public RegistryKey {
  public:
    explicit dataKey(std::map<std::string, RegistryValue> values, std::function<base::Error()> onClose = nullptr)
        : values_(std::move(values)), onClose_(std::move(onClose)) {}

    base::Result<std::string> GetStringValue(const std::string& name) const override {
        auto it = findFold(values_, name);
        if (it == values_.end()) {
            return base::Error::New(kNotFound);
        }
        if (const auto* s = std::get_if<std::string>(&it->second)) {
            return *s;
        }
        return base::Error::New(kWrongType);
    }
    base::Result<std::uint32_t> GetIntegerValue(const std::string& name) const override {
        auto it = findFold(values_, name);
        if (it == values_.end()) {
            return base::Error::New(kNotFound);
        }
        if (const auto* n = std::get_if<std::uint32_t>(&it->second)) {
            return *n;
        }
        return base::Error::New(kWrongType);
    }
    base::Error Close() override { return onClose_ ? onClose_() : base::Error(); }

  private:
    std::map<std::string, RegistryValue> values_;
    std::function<base::Error()> onClose_;
};

base::Result<RegistryKeyPtr> openIn(const RegistryData& data, const std::string& path,
                                    std::function<base::Error()> onClose = nullptr) {
    auto it = findFold(data, path);
    if (it == data.end()) {
        return base::Error::New(kNotFound);
    }
    return RegistryKeyPtr(std::make_shared<dataKey>(it->second, std::move(onClose)));
}

void setIn(RegistryData& data, const std::string& keyPath, const std::string& name, RegistryValue value) {
    auto key = findFold(data, keyPath);
    if (key == data.end()) {
        key = data.emplace(keyPath, std::map<std::string, RegistryValue>{}).first;
    }
    auto v = findFold(key->second, name);
    if (v != key->second.end()) {
        v->second = std::move(value);
    } else {
        key->second.emplace(name, std::move(value));
    }
}

}  // namespace

base::Result<RegistryData> ParseRegistryFile(std::string_view text) {
    RegistryData data;
    std::map<std::string, RegistryValue>* current = nullptr;
    int lineNo = 0;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        ++lineNo;
        if (line.empty() || line.front() == ';' || line.front() == '#') {
            continue;
        }
        auto bad = [&] { return base::Errorf("registry file: line %d: malformed", lineNo); };
        if (line.front() == '[') {
            if (line.back() != ']' || line.size() < 2 + kHivePrefix.size() ||
                !base::EqualFold(line.substr(1, kHivePrefix.size()), kHivePrefix)) {
                return bad();
            }
            const std::string path(line.substr(1 + kHivePrefix.size(), line.size() - 2 - kHivePrefix.size()));
            auto it = findFold(data, path);
            current = it != data.end() ? &it->second : &data[path];
            continue;
        }
        if (current == nullptr) {
            return bad();
        }
        auto name = readQuoted(line);
        line = trim(line);
        if (!name || line.empty() || line.front() != '=') {
            return bad();
        }
        line = trim(line.substr(1));
        if (line.starts_with("dword:")) {
            const std::string_view hex = line.substr(6);
            if (hex.empty() || hex.size() > 8) {
                return bad();
            }
            std::uint32_t v = 0;
            for (char c : hex) {
                const int d = base::HexDigitValue(c);
                if (d < 0) {
                    return bad();
                }
                v = (v << 4) | static_cast<std::uint32_t>(d);
            }
            (*current)[*name] = v;
            continue;
        }
        auto value = readQuoted(line);
        if (!value || !trim(line).empty()) {
            return bad();
        }
        (*current)[*name] = std::move(*value);
    }
    return data;
}

std::string FormatRegistryFile(const RegistryData& data) {
    std::string out;
    for (const auto& [path, values] : data) {
        out += "[" + std::string(kHivePrefix) + path + "]\n";
        for (const auto& [name, value] : values) {
            out += quote(name) + "=";
            if (const auto* s = std::get_if<std::string>(&value)) {
                out += quote(*s);
            } else {
                out += base::Sprintf("dword:%08x", std::get<std::uint32_t>(value));
            }
            out += "\n";
        }
        out += "\n";
    }
    return out;
}

base::Result<RegistryData> FileRegistry::load() const {
    auto text = ReadFile(path_, kMaxRegistryFile);
    if (!text) {
        if (const auto* se = base::As<SysErrorInfo>(text.error()); se != nullptr && se->Errno() == ENOENT) {
            return RegistryData{};
        }
        return text.error();
    }
    return ParseRegistryFile(*text);
}

base::Result<RegistryKeyPtr> FileRegistry::OpenLocalMachineKey(const std::string& path) {
    auto data = load();
    if (!data) {
        return data.error();
    }
    return openIn(*data, path);
}

base::Error FileRegistry::store(const RegistryData& data) const {
    const std::string tmp = path_ + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << FormatRegistryFile(data);
        f.flush();
        if (!f) {
            return SysError("write", tmp, errno);
        }
    }
    if (std::rename(tmp.c_str(), path_.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return SysError("rename", path_, e);
    }
    return {};
}

base::Error FileRegistry::SetValue(const std::string& keyPath, const std::string& name, RegistryValue value) {
    std::lock_guard lock(writeMu_);
    auto data = load();
    if (!data) {
        return data.error();
    }
    setIn(*data, keyPath, name, std::move(value));
    return store(*data);
}

base::Error FileRegistry::DeleteValue(const std::string& keyPath, const std::string& name) {
    std::lock_guard lock(writeMu_);
    auto data = load();
    if (!data) {
        return data.error();
    }
    auto key = findFold(*data, keyPath);
    if (key == data->end()) {
        return {};
    }
    auto v = findFold(key->second, name);
    if (v == key->second.end()) {
        return {};
    }
    key->second.erase(v);
    return store(*data);
}

struct MemoryRegistry::State {
    std::mutex mu;
    int opened = 0;
    int closed = 0;
    base::Error failClose;
};

base::Result<RegistryKeyPtr> MemoryRegistry::OpenLocalMachineKey(const std::string& path) {
    std::shared_ptr<State> st;
    RegistryData data;
    {
        std::lock_guard lock(mu_);
        if (!state_) {
            state_ = std::make_shared<State>();
        }
        st = state_;
        data = data_;
    }
    auto key = openIn(data, path, [st] {
        std::lock_guard l(st->mu);
        ++st->closed;
        return std::exchange(st->failClose, base::Error());
    });
    if (key) {
        std::lock_guard l(st->mu);
        ++st->opened;
    }
    return key;
}

void MemoryRegistry::FailClose(base::Error err) {
    std::lock_guard lock(mu_);
    if (!state_) {
        state_ = std::make_shared<State>();
    }
    std::lock_guard l(state_->mu);
    state_->failClose = std::move(err);
}

void MemoryRegistry::Set(const std::string& keyPath, const std::string& name, RegistryValue value) {
    std::lock_guard lock(mu_);
    setIn(data_, keyPath, name, std::move(value));
}

int MemoryRegistry::Opened() const {
    std::lock_guard lock(mu_);
    if (!state_) {
        return 0;
    }
    std::lock_guard l(state_->mu);
    return state_->opened;
}

int MemoryRegistry::Closed() const {
    std::lock_guard lock(mu_);
    if (!state_) {
        return 0;
    }
    std::lock_guard l(state_->mu);
    return state_->closed;
}

RegistryPtr CurrentRegistry() {
    std::lock_guard lock(gRegistryMu);
    if (!gRegistry) {
        gRegistry = std::make_shared<FileRegistry>(RegistryFilePath());
    }
    return gRegistry;
}

void SetCurrentRegistry(RegistryPtr registry) {
    std::lock_guard lock(gRegistryMu);
    gRegistry = std::move(registry);
}

}  // namespace kelvane::platform
