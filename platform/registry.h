#pragma once

// The registry, read only, as the connector uses it: open a key under the local machine's hive, read a text
// or a 32-bit value, close. On this OS it is a file of keys and values (`FileRegistry`).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "base/result.h"

namespace kelvane::platform {

/// An open registry key. Safe for concurrent use.
class RegistryKey {
  public:
    virtual ~RegistryKey() = default;
    /// A text value; "The system cannot find the file specified." when it is missing, "unexpected key value
    /// type" when it is a number.
    virtual base::Result<std::string> GetStringValue(const std::string& name) const = 0;
    /// A 32-bit value; the same errors, the type error when it is a text.
    virtual base::Result<std::uint32_t> GetIntegerValue(const std::string& name) const = 0;
    virtual base::Error Close() = 0;
};
using RegistryKeyPtr = std::shared_ptr<RegistryKey>;

class Registry {
  public:
    virtual ~Registry() = default;
    /// Opens a key (path with backslashes, e.g. "SOFTWARE\\Vendor\\Product") of HKEY_LOCAL_MACHINE for reading
    /// values; "The system cannot find the file specified." when there is no such key.
    virtual base::Result<RegistryKeyPtr> OpenLocalMachineKey(const std::string& path) = 0;
};
using RegistryPtr = std::shared_ptr<Registry>;

/// A value: text or 32-bit number.
using RegistryValue = std::variant<std::string, std::uint32_t>;
/// Keys (paths compared ignoring ASCII case) and their values (names compared ignoring ASCII case).
using RegistryData = std::map<std::string, std::map<std::string, RegistryValue>>;

/// The file form, close to the exported-registry text form:
///
///     [HKEY_LOCAL_MACHINE\SOFTWARE\Vendor\Product]
///     "Name"="text with \" and \\ escaped"
///     "Number"=dword:0000000a
///
/// Blank lines and lines starting with ';' or '#' are ignored. Other lines are errors with their number.
base::Result<RegistryData> ParseRegistryFile(std::string_view text);
std::string FormatRegistryFile(const RegistryData& data);

/// The registry backed by a file, read afresh on every `OpenLocalMachineKey` (a missing file is an empty
/// registry; a file that does not parse fails the open). Writing is for the operator tool and tests.
class FileRegistry : public Registry {
  public:
    explicit FileRegistry(std::string path) : path_(std::move(path)) {}
    base::Result<RegistryKeyPtr> OpenLocalMachineKey(const std::string& path) override;
    /// Sets one value (creating the key and the file), written through a temporary file and a rename.
    base::Error SetValue(const std::string& keyPath, const std::string& name, RegistryValue value);
    /// Removes one value; no error when it is not there.
    base::Error DeleteValue(const std::string& keyPath, const std::string& name);
    [[nodiscard]] const std::string& Path() const { return path_; }

  private:
    base::Result<RegistryData> load() const;
    base::Error store(const RegistryData& data) const;
    std::string path_;
    std::mutex writeMu_;
};

/// An in-memory registry for tests, with the same keys-and-values semantics.
class MemoryRegistry : public Registry {
  public:
    explicit MemoryRegistry(RegistryData data = {}) : data_(std::move(data)) {}
    base::Result<RegistryKeyPtr> OpenLocalMachineKey(const std::string& path) override;
    /// The next `Close` of a key opened from here fails with this error (empty: closing succeeds).
    void FailClose(base::Error err);
    void Set(const std::string& keyPath, const std::string& name, RegistryValue value);
    /// How many keys were opened and how many closed so far.
    [[nodiscard]] int Opened() const;
    [[nodiscard]] int Closed() const;

    struct State;

  private:
    RegistryData data_;
    std::shared_ptr<State> state_;
    mutable std::mutex mu_;
};

/// The process-wide registry: a `FileRegistry` at `RegistryFilePath()` unless replaced.
RegistryPtr CurrentRegistry();
/// Replaces it (tests); null restores the file-backed one.
void SetCurrentRegistry(RegistryPtr registry);

}  // namespace kelvane::platform
