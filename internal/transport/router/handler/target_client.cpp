#include "internal/transport/router/handler/default_handler.h"

namespace kelvane::handler {

bool isConnectionClosedError(const base::Error&) { return false; }

TargetClientPtr NewTargetClient(connection::DialerPtr, const base::Url&, const TargetClientSettings&) {
    return nullptr;
}

}  // namespace kelvane::handler
