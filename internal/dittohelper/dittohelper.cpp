#include "internal/dittohelper/dittohelper.h"

#include <mutex>
#include <vector>

#include "base/json.h"
#include "base/sprintf.h"

namespace kelvane::dittohelper {

bool ThingID::Set(std::string_view gatewayThingID, std::string_view thingID) {
    std::string ns(gatewayThingID);
    std::string gateway;
    if (std::size_t colon = gatewayThingID.find(':'); colon != std::string_view::npos) {
        ns = std::string(gatewayThingID.substr(0, colon));
        std::string_view rest = gatewayThingID.substr(colon + 1);
        gateway = std::string(rest.substr(0, rest.find(':')));
    }
    std::unique_lock lock(mux_);
    bool changed = ns != namespace_ || gateway != gatewayID_ || thingID != thingID_;
    namespace_ = std::move(ns);
    gatewayID_ = std::move(gateway);
    thingID_ = std::string(thingID);
    return changed;
}

base::Result<std::pair<std::string, std::string>> ThingID::SplitNamespaceAndThingID() const {
    std::shared_lock lock(mux_);
    if (gatewayID_.empty()) {
        return base::Error::New("GatewayID is empty");
    }
    if (thingID_.empty()) {
        return std::make_pair(namespace_, gatewayID_);
    }
    return std::make_pair(namespace_, base::Sprintf("%s:%s", gatewayID_, thingID_));
}

base::Result<std::pair<std::string, std::string>> ThingID::SplitNamespaceAndGatewayID() const {
    std::shared_lock lock(mux_);
    if (gatewayID_.empty()) {
        return base::Error::New("GatewayID is empty");
    }
    return std::make_pair(namespace_, gatewayID_);
}

std::string DittoToJsonPath(std::string_view dittoPath) {
    while (!dittoPath.empty() && dittoPath.front() == '/') {
        dittoPath.remove_prefix(1);
    }
    while (!dittoPath.empty() && dittoPath.back() == '/') {
        dittoPath.remove_suffix(1);
    }
    std::string out(dittoPath);
    for (char& c : out) {
        if (c == '/') {
            c = '.';
        }
    }
    return out;
}

base::Result<std::string> ApplyChanges(std::string_view origJson, std::string_view action, std::string_view path,
                                       std::string_view value) {
    while (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    // The Ditto path's own segments: a key may contain dots (uplink and channel names often do).
    std::vector<std::string> segments;
    if (!path.empty()) {
        for (std::size_t start = 0;;) {
            std::size_t slash = path.find('/', start);
            segments.emplace_back(path.substr(start, slash - start));
            if (slash == std::string_view::npos) {
                break;
            }
            start = slash + 1;
        }
    }
    bool blank = origJson.find_first_not_of(" \t\r\n") == std::string_view::npos;
    std::string_view doc = blank ? std::string_view("{}") : origJson;

    if (action == "created" || action == "modified" || action == "retrieve-response") {
        if (segments.empty()) {
            return std::string(value);
        }
        return base::json::SetAtPath(doc, segments, value);
    }
    if (action == "deleted") {
        if (segments.empty()) {
            return std::string("{}");
        }
        return base::json::DeleteAtPath(doc, segments);
    }
    if (action == "merged") {
        return base::Error::New("merge not implemented");
    }
    return base::Errorf("unexpected desired properties changed action %s", action);
}

}  // namespace kelvane::dittohelper
