// config.toml support; the only file that includes toml++ (it is heavy to compile).
#include <toml++/toml.h>
#include <exception>
#include <sstream>

#include "base/sprintf.h"
#include "internal/config/cmdargs/cmdargs.h"

namespace kelvane::cmdargs {

namespace {

// Deeper values cannot name an option's value; the limit keeps the text conversion's recursion bounded.
constexpr int kMaxDepth = 64;

bool isZero(const toml::node& n) {
    if (const auto* b = n.as_boolean()) {
        return !b->get();
    }
    if (const auto* i = n.as_integer()) {
        return i->get() == 0;
    }
    if (const auto* f = n.as_floating_point()) {
        return f->get() == 0.0;
    }
    if (const auto* s = n.as_string()) {
        return s->get().empty();
    }
    if (const auto* t = n.as_table()) {
        return t->empty();
    }
    return false;
}

// The text form a value has on the command line: texts unquoted, numbers in decimal, tables as
// "map[k:v ...]" sorted by key (toml++ keeps table keys sorted), arrays as "[a b]".
base::Result<std::string> textForm(const toml::node& n, int depth) {
    if (depth > kMaxDepth) {
        return base::Error::New("value nested too deeply");
    }
    if (const auto* b = n.as_boolean()) {
        return std::string(b->get() ? "true" : "false");
    }
    if (const auto* i = n.as_integer()) {
        return std::to_string(i->get());
    }
    if (const auto* f = n.as_floating_point()) {
        return base::Sprint(f->get());
    }
    if (const auto* s = n.as_string()) {
        return s->get();
    }
    if (const auto* t = n.as_table()) {
        std::string out = "map[";
        bool first = true;
        for (const auto& [key, value] : *t) {
            auto text = textForm(value, depth + 1);
            if (!text) {
                return text;
            }
            if (!first) {
                out += ' ';
            }
            first = false;
            out += std::string(key.str()) + ":" + *text;
        }
        return out + "]";
    }
    if (const auto* a = n.as_array()) {
        std::string out = "[";
        bool first = true;
        for (const auto& value : *a) {
            auto text = textForm(value, depth + 1);
            if (!text) {
                return text;
            }
            if (!first) {
                out += ' ';
            }
            first = false;
            out += *text;
        }
        return out + "]";
    }
    // Dates and times: their TOML text.
    std::ostringstream os;
    n.visit([&](const auto& v) { os << v; });
    return os.str();
}

}  // namespace

base::Error CmdArgsConfig::ParseConfigTOML(std::string_view content) {
    DefineOptions();
    toml::table doc;
    try {
        doc = toml::parse(content);
    } catch (const toml::parse_error& e) {
        const auto& where = e.source().begin;
        auto cause = base::Error::New(base::Sprintf("line %d, column %d: %s", static_cast<int>(where.line),
                                                    static_cast<int>(where.column), std::string(e.description())));
        return base::Errorf("failed to parse TOML file. %w", cause);
    } catch (const std::exception& e) {
        return base::Errorf("failed to parse TOML file. %w", base::Error::New(e.what()));
    }
    for (const auto& [key, value] : doc) {
        std::string name(key.str());
        if (!flags_.Has(name)) {
            return base::Errorf("unknown argument %s in config file", name);
        }
        if (isZero(value)) {
            continue;
        }
        auto text = textForm(value, 0);
        if (!text) {
            return base::Errorf("failed to set parameter %s from config file. %w", name, text.error());
        }
        if (auto err = flags_.Set(name, *text)) {
            return base::Errorf("failed to set parameter %s from config file. %w", name, err);
        }
    }
    return {};
}

}  // namespace kelvane::cmdargs
