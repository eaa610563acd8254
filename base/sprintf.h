#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kelvane::base {

/// One argument of `Sprintf`, `Sprint` and `Errorf`, erased to the few kinds the verbs distinguish.
struct FmtArg {
    enum class Kind { Nil, Bool, Int, Uint, Float, String, Error, Time, Duration, List, Map, Text };
    Kind kind = Kind::Nil;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0;
    std::string s;  // String and Text: the text; Text is a value with its own text form (not a string for Sprint)
    Error err;
    Time time;
    Duration duration{};
    std::vector<FmtArg> elems;   // List
    std::vector<FmtArg> keys;    // Map, sorted by key
    std::vector<FmtArg> values;  // Map, in the order of keys
    std::string type;            // Go-style type name for %T
};

/// Types that print themselves: a const `String()` method returning a text.
template <typename T>
concept Stringer = requires(const T& v) {
    { v.String() } -> std::convertible_to<std::string>;
};

template <typename T>
FmtArg MakeFmtArg(const T& v);

namespace detail {

void SortMap(FmtArg& map);

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename K, typename V, typename H, typename E, typename A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <typename T>
struct IsSet : std::false_type {};
template <typename T, typename C, typename A>
struct IsSet<std::set<T, C, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsSmartPtr : std::false_type {};
template <typename T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

template <typename T>
std::string IntTypeName() {
    if constexpr (std::is_same_v<T, char>) {
        return "int32";
    } else if constexpr (std::is_signed_v<T>) {
        if constexpr (sizeof(T) == 8) {
            return std::is_same_v<T, long long> || std::is_same_v<T, std::int64_t> ? "int64" : "int";
        } else {
            return sizeof(T) == 4 ? "int" : sizeof(T) == 2 ? "int16" : "int8";
        }
    } else {
        return sizeof(T) == 8 ? "uint64" : sizeof(T) == 4 ? "uint32" : sizeof(T) == 2 ? "uint16" : "uint8";
    }
}

}  // namespace detail

/// Converts any printable value: texts, numbers, booleans, errors, times, durations, vectors, sets, maps,
/// optionals and smart pointers (empty prints "<nil>"), and types with a `String()` method.
template <typename T>
FmtArg MakeFmtArg(const T& v) {
    using U = std::remove_cvref_t<T>;
    FmtArg a;
    if constexpr (std::is_same_v<U, FmtArg>) {
        return v;
    } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
        a.kind = FmtArg::Kind::Nil;
        a.type = "<nil>";
    } else if constexpr (std::is_same_v<U, bool>) {
        a.kind = FmtArg::Kind::Bool;
        a.b = v;
        a.type = "bool";
    } else if constexpr (std::is_convertible_v<const U&, std::string_view> && !std::is_same_v<U, char>) {
        a.kind = FmtArg::Kind::String;
        a.s = std::string(std::string_view(v));
        a.type = "string";
    } else if constexpr (std::is_enum_v<U>) {
        if constexpr (Stringer<U>) {
            a.kind = FmtArg::Kind::Text;
            a.s = v.String();
        } else {
            a.kind = FmtArg::Kind::Int;
            a.i = static_cast<std::int64_t>(v);
            a.type = "int";
        }
    } else if constexpr (std::is_integral_v<U>) {
        if constexpr (std::is_signed_v<U>) {
            a.kind = FmtArg::Kind::Int;
            a.i = static_cast<std::int64_t>(v);
        } else {
            a.kind = FmtArg::Kind::Uint;
            a.u = static_cast<std::uint64_t>(v);
        }
        a.type = detail::IntTypeName<U>();
    } else if constexpr (std::is_floating_point_v<U>) {
        a.kind = FmtArg::Kind::Float;
        a.f = static_cast<double>(v);
        a.type = sizeof(U) == 4 ? "float32" : "float64";
    } else if constexpr (std::is_same_v<U, Error>) {
        if (v.IsNil()) {
            a.kind = FmtArg::Kind::Nil;
            a.type = "<nil>";
        } else {
            a.kind = FmtArg::Kind::Error;
            a.err = v;
            a.s = v.Text();
            a.type = v.Get()->TypeName();
        }
    } else if constexpr (std::is_same_v<U, Time>) {
        a.kind = FmtArg::Kind::Time;
        a.time = v;
        a.type = "time.Time";
    } else if constexpr (std::is_same_v<U, Duration> || requires {
                             typename U::rep;
                             typename U::period;
                         }) {
        a.kind = FmtArg::Kind::Duration;
        a.duration = std::chrono::duration_cast<Duration>(v);
        a.type = "time.Duration";
    } else if constexpr (Stringer<U>) {
        a.kind = FmtArg::Kind::Text;
        a.s = v.String();
        a.type = "*" + std::string("object");
    } else if constexpr (detail::IsOptional<U>::value || detail::IsSmartPtr<U>::value) {
        if (!v) {
            a.kind = FmtArg::Kind::Nil;
            a.type = "<nil>";
        } else {
            a = MakeFmtArg(*v);
            if constexpr (detail::IsSmartPtr<U>::value) {
                a.type = "*" + a.type;
            }
        }
    } else if constexpr (detail::IsVector<U>::value || detail::IsSet<U>::value) {
        a.kind = FmtArg::Kind::List;
        for (const auto& e : v) {
            a.elems.push_back(MakeFmtArg(e));
        }
        a.type = "[]" + MakeFmtArg(typename U::value_type{}).type;
    } else if constexpr (detail::IsMap<U>::value) {
        a.kind = FmtArg::Kind::Map;
        for (const auto& [k, val] : v) {
            a.keys.push_back(MakeFmtArg(k));
            a.values.push_back(MakeFmtArg(val));
        }
        detail::SortMap(a);
        a.type = "map[" + MakeFmtArg(typename U::key_type{}).type + "]" + MakeFmtArg(typename U::mapped_type{}).type;
    } else {
        static_assert(sizeof(U) == 0, "type cannot be formatted: give it a String() method");
    }
    return a;
}

/// printf-style formatting with the verbs %s %d %v %t %q %T %x %X %f (with precision) %w %% and the flags
/// "-", "+", "#", " ", "0", width and precision. Wrong or missing arguments print as %!v(MISSING) and the like.
std::string SprintfArgs(std::string_view format, const std::vector<FmtArg>& args);
/// The default rule: values concatenated, one blank between two neighbours when neither is a text.
std::string SprintArgs(const std::vector<FmtArg>& args);
/// Like `SprintfArgs`, returning an error whose cause is the first %w argument.
Error ErrorfArgs(std::string_view format, const std::vector<FmtArg>& args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
    return SprintfArgs(format, std::vector<FmtArg>{MakeFmtArg(args)...});
}

template <typename... Args>
std::string Sprint(const Args&... args) {
    return SprintArgs(std::vector<FmtArg>{MakeFmtArg(args)...});
}

/// An error with the formatted text; a %w argument becomes the cause (retrievable with `As` and `Is`).
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
    return ErrorfArgs(format, std::vector<FmtArg>{MakeFmtArg(args)...});
}

/// Alias of `Errorf`, named for what it is mostly used for: "context: %w".
template <typename... Args>
Error Wrap(std::string_view format, const Args&... args) {
    return ErrorfArgs(format, std::vector<FmtArg>{MakeFmtArg(args)...});
}

/// Go's strconv.Quote: double quotes, escapes for control, non-printable and invalid UTF-8 bytes.
std::string Quote(std::string_view s);
/// Go's time.Duration String: "1h2m3.5s", "150ms", "0s".
std::string DurationString(Duration d);

}  // namespace kelvane::base
