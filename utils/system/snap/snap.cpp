#include "utils/system/snap/snap.h"

namespace kelvane::snap {

bool SnapEnvironment(const platform::Getenv& getenv) {
    auto userData = getenv("SNAP_USER_DATA");
    return userData && !userData->empty() && !getenv("VSCODE_PID").has_value();
}

}  // namespace kelvane::snap
