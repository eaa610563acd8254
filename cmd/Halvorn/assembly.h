#pragma once

#include <string>

#include "base/chan.h"
#include "base/error.h"

namespace kelvane::Halvorn {

/// Builds the services, starts the uplink service, waits for the stop signal on done and stops it again.
/// With brokerURL the connected mode (MQTT client, connector, the service thing's two features, the service
/// thing and the uplink service); without it the unconnected mode (an uplink service with no connector and
/// no uplink). Returns at once with the failure when the uplink service cannot be built.
base::Error RunServices(base::Chan<bool>& done, const std::string& brokerURL);

}  // namespace kelvane::Halvorn
