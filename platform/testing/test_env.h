#pragma once

// An environment made of fixed variables, so that tests never read the real one.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/environment.h"

namespace kelvane::platform::testing {

/// A `Getenv` that knows exactly the variables in vars.
inline Getenv FakeEnv(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
}

}  // namespace kelvane::platform::testing
