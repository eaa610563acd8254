#pragma once

// A small JSONPath evaluator for token claims. The subset:
//   $          the root (every path starts with it)
//   .name      a member of an object (name: letters, digits, "_", "-", and bytes from 0x80 up)
//   ['name']   a member by any name ("\'" and "\\" escape inside the quotes; double quotes work as well)
//   [n]        an element of an array (n >= 0; negative n counts from the end)
//   [*] .*     every element of an array or every member value of an object
//   ..name     the member name at any depth below (document order, the node itself first)
// A definite path (no wildcard, no "..") gives one value; any other gives the list of its matches. A path
// that does not parse, or matches nothing, is an error.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace kelvane::base::jsonpath {

/// The result of a path: for a definite path exactly one node; otherwise every match, in document order.
struct Match {
    bool definite = true;
    std::vector<json::Node> nodes;
};

/// Evaluates path on root. The nodes are views into root's value. Errors: "invalid JSONPath %q: ..." and
/// "no match for JSONPath %q".
Result<Match> Eval(std::string_view path, const json::Node& root);

}  // namespace kelvane::base::jsonpath
