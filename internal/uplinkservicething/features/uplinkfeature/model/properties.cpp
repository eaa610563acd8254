#include "internal/uplinkservicething/features/uplinkfeature/model/properties.h"

namespace kelvane::model {

Connection NewConnectionPropertiesDisconnected() {
    Connection c;
    c.State = ConnectionStateDisconnected;
    return c;
}

Connection NewConnectionPropertiesConnected(std::string clientURL) {
    Connection c;
    c.State = ConnectionStateConnected;
    c.ClientURL = std::move(clientURL);
    return c;
}

Connection NewConnectionPropertiesError(model::ErrorCode code, const base::Error& err) {
    Connection c;
    c.State = ConnectionStateError;
    c.ErrorCode = std::move(code);
    c.ErrorMessage = err.Text();
    return c;
}

void Properties::Reset() {
    Configuration = {};
    Status = {};
}

base::Result<DesiredProperties> ParseDesiredProperties(std::string_view text) {
    return base::json::Unmarshal<DesiredProperties>(text);
}

}  // namespace kelvane::model
