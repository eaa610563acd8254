#include "utils/flaghelper/flagset.h"

#include <limits>

#include "base/check.h"
#include "base/sprintf.h"

namespace kelvane::flaghelper {

namespace {

// Shared sentinels, so that callers can tell the two kinds apart with base::Is.
const base::Error& errParse() {
    static const base::Error& e = base::Error::Lasting("parse error");
    return e;
}
const base::Error& errRange() {
    static const base::Error& e = base::Error::Lasting("value out of range");
    return e;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores must separate digits (a base prefix counts as a digit).
bool underscoreOK(std::string_view s) {
    char saw = '^';
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        s.remove_prefix(1);
    }
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') {
                return false;
            }
            saw = '_';
            continue;
        }
        if (saw == '_') {
            return false;
        }
        saw = '!';
    }
    return saw != '_';
}

const char* typeName(FlagSet::Type t) {
    switch (t) {
        case FlagSet::Type::String:
            return "string";
        case FlagSet::Type::Int:
            return "int";
        case FlagSet::Type::Bool:
            return "";
    }
    return "value";
}

bool isZeroDefault(FlagSet::Type t, const std::string& def) {
    switch (t) {
        case FlagSet::Type::String:
            return def.empty();
        case FlagSet::Type::Int:
            return def == "0";
        case FlagSet::Type::Bool:
            return def == "false";
    }
    return false;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

}  // namespace

base::Error ParseBool(std::string_view text, bool& out) {
    if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") {
        out = true;
        return {};
    }
    if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") {
        out = false;
        return {};
    }
    return errParse();
}

base::Error ParseInt(std::string_view text, std::int64_t& out) {
    std::string_view s = text;
    if (s.empty()) {
        return errParse();
    }
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        s.remove_prefix(1);
        if (s.empty()) {
            return errParse();
        }
    }
    unsigned base = 10;
    if (s[0] == '0') {
        if (s.size() >= 3 && lower(s[1]) == 'b') {
            base = 2;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'o') {
            base = 8;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'x') {
            base = 16;
            s.remove_prefix(2);
        } else {
            base = 8;
            s.remove_prefix(1);
        }
    }
    const std::uint64_t limit = neg ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
    std::uint64_t n = 0;
    bool underscores = false;
    bool overflow = false;
    for (char c : s) {
        unsigned d = 0;
        if (c == '_') {
            underscores = true;
            continue;
        }
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (lower(c) >= 'a' && lower(c) <= 'z') {
            d = static_cast<unsigned>(lower(c) - 'a' + 10);
        } else {
            return errParse();
        }
        if (d >= base) {
            return errParse();
        }
        if (overflow) {
            continue;
        }
        if (n > (limit - d) / base) {
            overflow = true;
            continue;
        }
        n = n * base + d;
    }
    if (underscores && !underscoreOK(text)) {
        return errParse();
    }
    if (overflow) {
        return errRange();
    }
    if (neg) {
        out = n == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
    } else {
        out = static_cast<std::int64_t>(n);
    }
    return {};
}

void FlagSet::define(const std::string& name, Flag f) {
    KELVANE_CHECK(!name.empty() && name[0] != '-' && name.find('=') == std::string::npos,
                  base::Sprintf("flaghelper: flag %q begins with -, contains =, or is empty", name));
    bool added = flags_.emplace(name, std::move(f)).second;
    KELVANE_CHECK(added, base::Sprintf("flaghelper: %s flag redefined: %s", name_, name));
}

void FlagSet::String(const std::string& name, std::string def, std::string usage) {
    Flag f;
    f.type = Type::String;
    f.usage = std::move(usage);
    f.defText = def;
    f.s = std::move(def);
    define(name, std::move(f));
}

void FlagSet::Int(const std::string& name, std::int64_t def, std::string usage) {
    Flag f;
    f.type = Type::Int;
    f.usage = std::move(usage);
    f.defText = std::to_string(def);
    f.i = def;
    define(name, std::move(f));
}

void FlagSet::Bool(const std::string& name, bool def, std::string usage) {
    Flag f;
    f.type = Type::Bool;
    f.usage = std::move(usage);
    f.defText = def ? "true" : "false";
    f.b = def;
    define(name, std::move(f));
}

base::Error FlagSet::Set(std::string_view name, std::string_view value) {
    auto it = flags_.find(name);
    if (it == flags_.end()) {
        return base::Errorf("no such flag -%s", name);
    }
    Flag& f = it->second;
    switch (f.type) {
        case Type::String:
            f.s = std::string(value);
            return {};
        case Type::Int: {
            std::int64_t v = 0;
            if (auto err = ParseInt(value, v)) {
                return err;
            }
            f.i = v;
            return {};
        }
        case Type::Bool: {
            bool v = false;
            if (auto err = ParseBool(value, v)) {
                return err;
            }
            f.b = v;
            return {};
        }
    }
    return {};
}

FlagSet::Type FlagSet::TypeOf(std::string_view name) const {
    auto it = flags_.find(name);
    KELVANE_CHECK(it != flags_.end(), base::Sprintf("flaghelper: no such flag -%s", name));
    return it->second.type;
}

const FlagSet::Flag& FlagSet::get(std::string_view name, Type type) const {
    auto it = flags_.find(name);
    KELVANE_CHECK(it != flags_.end() && it->second.type == type,
                  base::Sprintf("flaghelper: no %s flag -%s", typeName(type), name));
    return it->second;
}

const std::string& FlagSet::GetString(std::string_view name) const { return get(name, Type::String).s; }
std::int64_t FlagSet::GetInt(std::string_view name) const { return get(name, Type::Int).i; }
bool FlagSet::GetBool(std::string_view name) const { return get(name, Type::Bool).b; }

std::string FlagSet::Usage() const {
    std::string out = base::Sprintf("Usage of %s:\n", name_);
    for (const auto& [name, f] : flags_) {
        std::string line = "  -" + name;
        std::string type = typeName(f.type);
        if (!type.empty()) {
            line += " " + type;
        }
        // A one-letter option without type keeps its help on the same line.
        line += line.size() <= 4 ? "\t" : "\n    \t";
        line += replaceAll(f.usage, "\n", "\n    \t");
        if (!isZeroDefault(f.type, f.defText)) {
            if (f.type == Type::String) {
                line += base::Sprintf(" (default %q)", f.defText);
            } else {
                line += " (default " + f.defText + ")";
            }
        }
        out += line + "\n";
    }
    return out;
}

base::Error FlagSet::parseOne(const std::vector<std::string>& args, std::size_t& pos, bool& done) {
    const std::string& arg = args[pos];
    if (arg.size() < 2 || arg[0] != '-') {
        done = true;
        return {};
    }
    std::size_t dashes = 1;
    if (arg[1] == '-') {
        dashes = 2;
        if (arg.size() == 2) {  // "--" ends the options and is consumed
            ++pos;
            done = true;
            return {};
        }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
        return base::Errorf("bad flag syntax: %s", arg);
    }
    ++pos;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
        if (name == "help" || name == "h") {
            return base::Error::Make<UsageError>(0, "", Usage());
        }
        return base::Errorf("flag provided but not defined: -%s", name);
    }
    if (it->second.type == Type::Bool) {
        if (!hasValue) {
            value = "true";
        }
        if (auto err = Set(name, value)) {
            return base::Errorf("invalid boolean value %q for -%s: %v", value, name, err);
        }
        return {};
    }
    if (!hasValue) {
        if (pos >= args.size()) {
            return base::Errorf("flag needs an argument: -%s", name);
        }
        value = args[pos++];
    }
    if (auto err = Set(name, value)) {
        return base::Errorf("invalid value %q for flag -%s: %v", value, name, err);
    }
    return {};
}

base::Error FlagSet::Parse(const std::vector<std::string>& args) {
    parsed_ = true;
    rest_.clear();
    std::size_t pos = 0;
    bool done = false;
    while (pos < args.size() && !done) {
        if (auto err = parseOne(args, pos, done)) {
            if (base::As<UsageError>(err) != nullptr) {
                return err;
            }
            return base::Error::Make<UsageError>(2, err.Text(), Usage());
        }
    }
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(pos), args.end());
    return {};
}

}  // namespace kelvane::flaghelper
