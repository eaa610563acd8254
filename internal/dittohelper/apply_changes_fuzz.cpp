#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "internal/dittohelper/dittohelper.h"

// Input: one byte choosing the action, then document, path and value separated by NUL bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    static constexpr std::string_view kActions[] = {"created", "modified", "retrieve-response",
                                                    "deleted", "merged",   "other"};
    std::string_view action = kActions[data[0] % 6];
    std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string_view parts[3];
    for (int i = 0; i < 2; ++i) {
        std::size_t nul = in.find('\0');
        parts[i] = in.substr(0, nul);
        in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
    }
    parts[2] = in;
    auto result = kelvane::dittohelper::ApplyChanges(parts[0], action, parts[1], parts[2]);
    if (result && !parts[1].empty() && parts[1].find_first_not_of('/') != std::string_view::npos &&
        action != "merged") {
        // A document produced by setting or deleting a member is always valid JSON again.
        if (!kelvane::base::json::Value::Parse(*result)) {
            __builtin_trap();
        }
    }
    return 0;
}
