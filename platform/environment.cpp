#include "platform/environment.h"

#include <cstdlib>

#include "base/ascii.h"
#include "base/sprintf.h"

namespace kelvane::platform {

std::optional<std::string> ProcessGetenv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) {
        return std::nullopt;
    }
    return std::string(v);
}

base::Result<std::string> AppDataDir(const Getenv& getenv) {
    if (auto v = getenv("APPDATA"); v && !v->empty()) {
        return *v;
    }
    // Relative values of XDG variables are invalid by their definition and ignored.
    if (auto v = getenv("XDG_DATA_HOME"); v && !v->empty() && (*v)[0] == '/') {
        return *v;
    }
    if (auto v = getenv("HOME"); v && !v->empty()) {
        std::string home = *v;
        while (home.size() > 1 && home.back() == '/') {
            home.pop_back();
        }
        return home == "/" ? std::string("/.local/share") : home + "/.local/share";
    }
    return base::Error::New("no application data folder: neither APPDATA, XDG_DATA_HOME nor HOME is set");
}

base::Result<std::string> ExpandEnvironmentStrings(std::string_view text, const Getenv& getenv) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t open = text.find('%', i);
        if (open == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        std::size_t close = text.find('%', open + 1);
        if (close == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, open - i));
        std::string name(text.substr(open + 1, close - open - 1));
        if (name.empty()) {
            // "%%" is no reference; keep the first "%" and look again from the second.
            out.push_back('%');
            i = open + 1;
            continue;
        }
        if (base::EqualFold(name, "AppData")) {
            auto dir = AppDataDir(getenv);
            if (!dir) {
                return base::Errorf("expand %%%s%%: %w", name, dir.error());
            }
            out.append(*dir);
        } else if (auto v = getenv(name)) {
            out.append(*v);
        } else {
            out.append(text.substr(open, close - open + 1));
        }
        i = close + 1;
    }
    return out;
}

}  // namespace kelvane::platform
