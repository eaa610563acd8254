#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/shared_mutex.h"

namespace kelvane::dittohelper {

/// The identity of the service thing: namespace and gateway id (learned from the edge agent) and the service
/// thing's own name. Thread-safe: `Set` writes under the exclusive lock, the splits read under the shared one,
/// so a reader always sees the three texts of one `Set`.
class ThingID {
  public:
    /// Stores the gateway thing id ("namespace:gateway", further ":" parts ignored) and the thing id; reports
    /// whether any of the three texts changed. An id without ":" is taken as the namespace with an empty
    /// gateway id, so both splits fail until a complete id is set.
    bool Set(std::string_view gatewayThingID, std::string_view thingID);

    /// (namespace, "gateway:thing") or (namespace, "gateway") when the thing id is empty; "GatewayID is empty"
    /// before a gateway id is known.
    [[nodiscard]] base::Result<std::pair<std::string, std::string>> SplitNamespaceAndThingID() const;
    /// (namespace, gateway id); "GatewayID is empty" before a gateway id is known.
    [[nodiscard]] base::Result<std::pair<std::string, std::string>> SplitNamespaceAndGatewayID() const;

  private:
    mutable base::SharedMutex mux_;
    std::string namespace_;
    std::string gatewayID_;
    std::string thingID_;
};

/// A Ditto path as a dot path: leading and trailing "/" stripped, the others replaced by "."; "/" gives "".
std::string DittoToJsonPath(std::string_view dittoPath);

/// Applies one desired-properties change to the document origJson (raw JSON; empty counts as no document):
/// "created", "modified" and "retrieve-response" set value (raw JSON) at path, or replace the whole document
/// for the empty path; "deleted" removes the member at path, or gives "{}" for the empty path. The path is
/// walked by its "/" segments (`base::json::SetAtPath`): keys may contain dots, arrays stay arrays (a segment
/// on an array is an element index) and values off the path keep their written form. Errors:
/// "merge not implemented" for "merged", "unexpected desired properties changed action %s" for others, and the
/// JSON reader's errors for an unreadable document or value. origJson itself is never changed.
base::Result<std::string> ApplyChanges(std::string_view origJson, std::string_view action, std::string_view path,
                                       std::string_view value);

}  // namespace kelvane::dittohelper
