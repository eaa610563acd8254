#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvane::flaghelper {

/// Returned by `FlagSet::Parse` when parsing must end the process: a bad option (exit status 2) or a
/// request for help with -h / -help (exit status 0). `Text()` is what belongs on standard error: the
/// failure line (if any) followed by the usage listing. The caller prints it and exits.
class UsageError : public base::ErrorBase {
  public:
    UsageError(int exitStatus, std::string message, std::string usage)
        : exitStatus_(exitStatus), message_(std::move(message)), usage_(std::move(usage)) {}

    [[nodiscard]] std::string Text() const override { return message_.empty() ? usage_ : message_ + "\n" + usage_; }
    [[nodiscard]] std::string TypeName() const override { return "*flaghelper.UsageError"; }
    /// 0 for a help request, 2 for a bad option or value.
    [[nodiscard]] int ExitStatus() const { return exitStatus_; }
    /// The failure line without the usage listing; empty for a help request.
    [[nodiscard]] const std::string& Message() const { return message_; }
    [[nodiscard]] const std::string& Usage() const { return usage_; }

  private:
    int exitStatus_;
    std::string message_;
    std::string usage_;
};

/// A set of named options with flag-style command-line parsing: "-name=value", "--name=value",
/// "-name value"; a boolean option stands alone for true and takes a value only after "=". Parsing stops at
/// the first argument that is not an option ("-" alone counts as one) and after a lone "--".
/// Not thread safe: define, set and parse from one task at start-up, read afterwards.
class FlagSet {
  public:
    enum class Type { String, Int, Bool };

    /// name is the program name shown in the usage listing.
    explicit FlagSet(std::string name) : name_(std::move(name)) {}

    /// Define an option. Defining a name twice is a programming fault and ends the process.
    void String(const std::string& name, std::string def, std::string usage);
    void Int(const std::string& name, std::int64_t def, std::string usage);
    void Bool(const std::string& name, bool def, std::string usage);

    /// Sets an option from its text form, as the command line would. Errors: "no such flag -NAME",
    /// "parse error" (the text does not convert), "value out of range" (an integer outside 64 bits).
    base::Error Set(std::string_view name, std::string_view value);

    /// Parses arguments (without the program name). On failure or help request the error is a `UsageError`.
    base::Error Parse(const std::vector<std::string>& args);

    [[nodiscard]] bool Parsed() const { return parsed_; }
    [[nodiscard]] bool Has(std::string_view name) const { return flags_.find(name) != flags_.end(); }
    [[nodiscard]] Type TypeOf(std::string_view name) const;
    /// Arguments left after the options.
    [[nodiscard]] const std::vector<std::string>& Args() const { return rest_; }

    /// Current values. Asking for an undefined name or the wrong type is a programming fault.
    [[nodiscard]] const std::string& GetString(std::string_view name) const;
    [[nodiscard]] std::int64_t GetInt(std::string_view name) const;
    [[nodiscard]] bool GetBool(std::string_view name) const;

    /// "Usage of NAME:" and every option in name order with its type, help text and non-zero default.
    [[nodiscard]] std::string Usage() const;

  private:
    struct Flag {
        Type type = Type::String;
        std::string usage;
        std::string defText;
        std::string s;
        std::int64_t i = 0;
        bool b = false;
    };
    const Flag& get(std::string_view name, Type type) const;
    void define(const std::string& name, Flag f);
    base::Error parseOne(const std::vector<std::string>& args, std::size_t& pos, bool& done);

    std::string name_;
    std::map<std::string, Flag, std::less<>> flags_;
    std::vector<std::string> rest_;
    bool parsed_ = false;
};

/// Go's strconv.ParseBool texts: 1 t T TRUE true True / 0 f F FALSE false False.
base::Error ParseBool(std::string_view text, bool& out);
/// Integer with an optional sign and base prefix (0x, 0o, 0b, leading 0 for octal), underscores between
/// digits allowed. Errors: "parse error", "value out of range".
base::Error ParseInt(std::string_view text, std::int64_t& out);

}  // namespace kelvane::flaghelper
