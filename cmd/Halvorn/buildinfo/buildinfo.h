#pragma once

#include <string_view>

namespace kelvane::buildinfo {

/// Build information, fixed when the build is configured: the git description of the checkout, its branch
/// and commit, the build host and the UTC time of the configuration ("unknown" where git could not tell).
extern const std::string_view Version;
extern const std::string_view Branch;
extern const std::string_view Commit;
extern const std::string_view BuildAgent;
extern const std::string_view BuildTime;

}  // namespace kelvane::buildinfo
