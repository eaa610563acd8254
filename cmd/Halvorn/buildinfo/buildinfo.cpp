#include "cmd/Halvorn/buildinfo/buildinfo.h"

#include "buildinfo_values.h"

namespace kelvane::buildinfo {

const std::string_view Version = KELVANE_BUILDINFO_VERSION;
const std::string_view Branch = KELVANE_BUILDINFO_BRANCH;
const std::string_view Commit = KELVANE_BUILDINFO_COMMIT;
const std::string_view BuildAgent = KELVANE_BUILDINFO_BUILD_AGENT;
const std::string_view BuildTime = KELVANE_BUILDINFO_BUILD_TIME;

}  // namespace kelvane::buildinfo
