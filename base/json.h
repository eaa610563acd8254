#pragma once

// JSON for the records the connector exchanges with the cloud: a writer with the encoding rules of the twin's
// documents (members in a fixed order, HTML-safe escaping, invalid UTF-8 replaced, raw values carried unparsed),
// a DOM value with dot-path get/set/delete, and a reader framework with exact-then-case-insensitive member
// matching. nlohmann stays inside json.cpp; nothing here throws.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace kelvane::base::json {

/// Deepest nesting of arrays and objects accepted by every reader and raw writer; deeper input is refused
/// with an error instead of risking the stack.
inline constexpr int kMaxDepth = 1000;

enum class Kind { Null, Bool, Number, String, Array, Object };

/// s as a JSON string literal: quotes, the escapes \" \\ \n \r \t \b \f, other control characters as \u00XX,
/// "<", ">", "&", U+2028 and U+2029 as \u escapes, invalid UTF-8 bytes as U+FFFD.
std::string Quote(std::string_view s);

/// ASCII case-insensitive comparison, the fallback rule of member matching.
using base::EqualFold;

/// Checks that raw is one JSON value and returns it compacted (no blanks between tokens), with the escaping of
/// `Quote` applied inside strings (existing escapes are kept). Fails for invalid JSON or nesting deeper than
/// kMaxDepth.
Result<std::string> CompactRaw(std::string_view raw);

class Value;

/// A read-only view of one node of a `Value`; valid while that value lives and is not changed. When the value
/// was parsed from text, `Raw` gives the exact source text of the node.
class Node {
  public:
    Node() = default;

    [[nodiscard]] Kind kind() const;
    [[nodiscard]] bool IsNull() const { return kind() == Kind::Null; }
    [[nodiscard]] bool IsObject() const { return kind() == Kind::Object; }
    [[nodiscard]] bool IsArray() const { return kind() == Kind::Array; }
    [[nodiscard]] bool IsString() const { return kind() == Kind::String; }

    /// The boolean; false for other kinds.
    [[nodiscard]] bool Bool() const;
    /// The text of a string node; empty for other kinds.
    [[nodiscard]] std::string String() const;
    /// A number without fraction or exponent that fits in int64; none otherwise.
    [[nodiscard]] std::optional<std::int64_t> Int() const;
    /// A number without fraction or exponent that fits in uint64; none otherwise.
    [[nodiscard]] std::optional<std::uint64_t> Uint() const;
    /// The number's text as written (its source text when parsed), for error messages.
    [[nodiscard]] std::string NumberText() const;

    /// Elements of an array (empty for other kinds).
    [[nodiscard]] std::vector<Node> Elements() const;
    /// Members of an object in document order; for a member given twice only the last one counts.
    [[nodiscard]] std::vector<std::pair<std::string, Node>> Members() const;
    /// The member with exactly this name; an empty optional when absent or not an object.
    [[nodiscard]] std::optional<Node> Find(std::string_view key) const;

    /// The exact source text of the node when parsed from text; otherwise empty.
    [[nodiscard]] std::string_view Raw() const { return raw_; }
    /// The node written compactly with the escaping of `Quote`.
    [[nodiscard]] std::string Dump() const;
    /// A copy of the node as an owning value.
    [[nodiscard]] Value Copy() const;

    /// "string", "number", "bool", "array", "object" or "null", as type errors name the input.
    [[nodiscard]] std::string KindName() const;

  private:
    friend class Value;
    Node(const void* node, std::string_view raw) : node_(node), raw_(raw) {}
    const void* node_ = nullptr;
    std::string_view raw_;
};

/// An owning JSON value (a document) with ordered object members. Copies are deep.
class Value {
  public:
    Value();  ///< null
    ~Value();
    Value(const Value& other);
    Value(Value&& other) noexcept;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;

    static Value Object();
    static Value Array();
    static Value String(std::string_view s);
    static Value Bool(bool b);
    static Value Int(std::int64_t i);

    /// Parses one JSON text. Invalid UTF-8 and unpaired surrogate escapes inside strings become U+FFFD (as the
    /// cloud's encoder does); syntax errors and nesting deeper than kMaxDepth give an error.
    static Result<Value> Parse(std::string_view text);

    [[nodiscard]] Kind kind() const { return Root().kind(); }
    [[nodiscard]] Node Root() const;
    /// The document written compactly with the escaping of `Quote`.
    [[nodiscard]] std::string Dump() const;

    /// The node at a dot path ("a.b.c"; keys separated by dots, no escaping; the empty path is the whole
    /// document). Only objects are walked.
    [[nodiscard]] std::optional<Node> Get(std::string_view path) const;
    /// Sets v at the dot path, creating missing intermediate objects; an intermediate that is not an object is
    /// replaced by one. The empty path replaces the whole document.
    void Set(std::string_view path, const Value& v);
    /// Like `Set` with raw JSON text; fails (leaving the document unchanged) when raw is not valid JSON.
    Error SetRaw(std::string_view path, std::string_view raw);
    /// Removes the member at the dot path; a missing member or intermediate is no error. The empty path makes
    /// the document null.
    void Delete(std::string_view path);
    /// Sets a member of an object (a no-op for other kinds).
    void SetMember(std::string_view key, const Value& v);
    /// Appends to an array (a no-op for other kinds).
    void Append(const Value& v);

    friend bool operator==(const Value& a, const Value& b);

  private:
    friend class Node;
    friend Result<std::string> SetAtPath(std::string_view doc, const std::vector<std::string>& path,
                                         std::string_view raw);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// Sets raw (one JSON value) in the JSON text doc at path, a list of segments: on an object a segment names a
/// member (any text, dots included), on an array it is a decimal index of an element, or the length to append
/// one. Missing members are created as objects, and so is a scalar or null in the way. Every value off the
/// path is kept as written (a number keeps its text), and the result is compact. The empty path gives raw.
/// Fails for invalid doc or raw, a segment that is no index of the array it meets, or a result deeper than
/// kMaxDepth; doc is never changed.
Result<std::string> SetAtPath(std::string_view doc, const std::vector<std::string>& path, std::string_view raw);
/// Removes the member or array element at path (segments as for `SetAtPath`) from the JSON text doc; a
/// missing one is no error and leaves the document as it is (compacted). The empty path gives "null".
Result<std::string> DeleteAtPath(std::string_view doc, const std::vector<std::string>& path);

// ---------------------------------------------------------------------------------------------------------------
// Writing

/// Builds JSON text token by token. Commas and colons are placed automatically. `Raw` values are validated and
/// compacted; the first invalid one is remembered as the writer's error.
class Writer {
  public:
    void BeginObject();
    void EndObject();
    void BeginArray();
    void EndArray();
    /// The name of the next object member.
    void Key(std::string_view key);
    void String(std::string_view s);
    void Bool(bool b);
    void Int(std::int64_t i);
    void Uint(std::uint64_t u);
    void Null();
    /// A JSON value given as text, written compacted; an invalid one sets the error and writes null.
    void Raw(std::string_view raw);
    /// A value known to be valid compact JSON (for example another writer's output), copied as is.
    void Verbatim(std::string_view json);

    [[nodiscard]] const Error& Err() const { return err_; }
    [[nodiscard]] const std::string& Text() const { return out_; }
    [[nodiscard]] std::string Take() { return std::move(out_); }

  private:
    void beforeValue();
    std::string out_;
    std::vector<bool> first_;  // one entry per open container: no element written yet
    bool afterKey_ = false;
    Error err_;
};

// ---------------------------------------------------------------------------------------------------------------
// Record codecs. A type takes part by one of:
//   - a function `JsonFields(const T*)` found by argument-dependent lookup, returning a tuple of `Field`s;
//   - overloads `void WriteJson(Writer&, const T&)` and `Error ReadJson(const Node&, T&, ReadContext&)`, plus
//     `bool IsEmptyJson(const T&)` when it is used in an "if set" member.

enum class Omit { Never, IfEmpty };

/// One member of a record: its JSON name, the field, and whether it is left out when empty ("if set").
template <typename S, typename M>
struct Field {
    std::string_view name;
    M S::*ptr;
    Omit omit = Omit::Never;
};

template <typename S, typename M>
constexpr Field<S, M> Always(std::string_view name, M S::*ptr) {
    return {name, ptr, Omit::Never};
}
template <typename S, typename M>
constexpr Field<S, M> IfSet(std::string_view name, M S::*ptr) {
    return {name, ptr, Omit::IfEmpty};
}

/// Where a reader is, for the text of type errors: the innermost record's name and the member path from the
/// top ("json: cannot unmarshal string into Go struct field Access.access.connectionLimit of type int").
struct ReadContext {
    std::string structName;
    std::vector<std::string> path;
};

/// The reader's type error. With numberTarget (a number that does not fit a numeric field) the text names the
/// number itself.
Error TypeError(const Node& n, std::string_view typeName, const ReadContext& ctx, bool numberTarget = false);

template <typename T>
struct TypeName;

template <typename T>
concept HasFields = requires(const T* p) {
    JsonFields(p);
};

template <typename T>
concept HasRecordName = requires(const T* p) {
    { JsonName(p) } -> std::convertible_to<std::string_view>;
};

template <typename T>
std::string TypeNameOf() {
    if constexpr (HasRecordName<T>) {
        return std::string(JsonName(static_cast<const T*>(nullptr)));
    } else {
        return TypeName<T>::Get();
    }
}

template <>
struct TypeName<bool> {
    static std::string Get() { return "bool"; }
};
template <>
struct TypeName<std::string> {
    static std::string Get() { return "string"; }
};
template <typename T>
requires std::is_integral_v<T>
struct TypeName<T> {
    static std::string Get() {
        if constexpr (std::is_same_v<T, int>) {
            return "int";
        } else {
            return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
        }
    }
};
template <typename T>
struct TypeName<std::vector<T>> {
    static std::string Get() { return "[]" + TypeNameOf<T>(); }
};
template <typename T>
struct TypeName<std::optional<T>> {
    static std::string Get() { return TypeNameOf<T>(); }
};
template <typename T>
struct TypeName<std::map<std::string, T>> {
    static std::string Get() { return "map[string]" + TypeNameOf<T>(); }
};

// Scalars.
inline void WriteJson(Writer& w, bool b) { w.Bool(b); }
inline void WriteJson(Writer& w, const std::string& s) { w.String(s); }
template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) void WriteJson(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
        w.Int(static_cast<std::int64_t>(v));
    } else {
        w.Uint(static_cast<std::uint64_t>(v));
    }
}

inline bool IsEmptyJson(bool b) { return !b; }
inline bool IsEmptyJson(const std::string& s) { return s.empty(); }
template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) bool IsEmptyJson(T v) { return v == 0; }

// null leaves a scalar unchanged, as the cloud's decoder does.
Error ReadJson(const Node& n, bool& out, ReadContext& ctx);
Error ReadJson(const Node& n, std::string& out, ReadContext& ctx);
Error ReadJsonInt(const Node& n, std::int64_t min, std::int64_t max, std::int64_t& out, std::string_view type,
                  ReadContext& ctx);
Error ReadJsonUint(const Node& n, std::uint64_t max, std::uint64_t& out, std::string_view type, ReadContext& ctx);

template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Error ReadJson(const Node& n, T& out, ReadContext& ctx) {
    if constexpr (std::is_signed_v<T>) {
        std::int64_t v = out;
        Error err =
            ReadJsonInt(n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v, TypeNameOf<T>(), ctx);
        out = static_cast<T>(v);
        return err;
    } else {
        std::uint64_t v = out;
        Error err = ReadJsonUint(n, std::numeric_limits<T>::max(), v, TypeNameOf<T>(), ctx);
        out = static_cast<T>(v);
        return err;
    }
}

/// Times as RFC 3339 texts with as many fraction digits as needed; the zero time is 0001-01-01T00:00:00Z.
/// Reading takes RFC 3339 with or without fraction; null leaves the time unchanged.
void WriteJson(Writer& w, const Time& t);
Error ReadJson(const Node& n, Time& t, ReadContext& ctx);
template <>
struct TypeName<Time> {
    static std::string Get() { return "time.Time"; }
};

// Lists and maps. A plain container reads null as empty; wrap it in std::optional to keep "absent" (null)
// apart from "empty" ([] or {}).
template <typename T>
void WriteJson(Writer& w, const std::vector<T>& v) {
    w.BeginArray();
    for (const auto& e : v) {
        WriteJson(w, e);
    }
    w.EndArray();
}
template <typename T>
void WriteJson(Writer& w, const std::map<std::string, T>& m) {
    w.BeginObject();
    for (const auto& [k, e] : m) {
        w.Key(k);
        WriteJson(w, e);
    }
    w.EndObject();
}
template <typename T>
void WriteJson(Writer& w, const std::optional<T>& v) {
    if (!v) {
        w.Null();
    } else {
        WriteJson(w, *v);
    }
}
template <typename T>
bool IsEmptyJson(const std::vector<T>& v) {
    return v.empty();
}
template <typename T>
bool IsEmptyJson(const std::map<std::string, T>& m) {
    return m.empty();
}
template <typename T>
requires requires(const T& x) { IsEmptyJson(x); }
bool IsEmptyJson(const std::optional<T>& v) { return !v || IsEmptyJson(*v); }

template <typename T>
Error ReadJson(const Node& n, std::vector<T>& out, ReadContext& ctx) {
    if (n.IsNull()) {
        out.clear();
        return {};
    }
    if (!n.IsArray()) {
        return TypeError(n, TypeNameOf<std::vector<T>>(), ctx);
    }
    std::vector<T> result;
    for (const Node& e : n.Elements()) {
        T item{};
        if (Error err = ReadJson(e, item, ctx)) {
            return err;
        }
        result.push_back(std::move(item));
    }
    out = std::move(result);
    return {};
}
template <typename T>
Error ReadJson(const Node& n, std::map<std::string, T>& out, ReadContext& ctx) {
    if (n.IsNull()) {
        out.clear();
        return {};
    }
    if (!n.IsObject()) {
        return TypeError(n, TypeNameOf<std::map<std::string, T>>(), ctx);
    }
    std::map<std::string, T> result;
    for (auto& [k, e] : n.Members()) {
        T item{};
        if (Error err = ReadJson(e, item, ctx)) {
            return err;
        }
        result[k] = std::move(item);
    }
    out = std::move(result);
    return {};
}
template <typename T>
Error ReadJson(const Node& n, std::optional<T>& out, ReadContext& ctx) {
    if (n.IsNull()) {
        out.reset();
        return {};
    }
    T v{};
    if (Error err = ReadJson(n, v, ctx)) {
        return err;
    }
    out = std::move(v);
    return {};
}

// Records with a field table.
namespace detail {

template <typename S, typename M>
void writeField(Writer& w, const S& s, const Field<S, M>& f) {
    const M& v = s.*f.ptr;
    // Types without an emptiness rule (records) are never left out, as with the cloud's encoder.
    if constexpr (requires { IsEmptyJson(v); }) {
        if (f.omit == Omit::IfEmpty && IsEmptyJson(v)) {
            return;
        }
    }
    w.Key(f.name);
    WriteJson(w, v);
}

template <typename S, typename M>
bool readField(const Node& n, std::string_view key, bool fold, S& s, const Field<S, M>& f, ReadContext& ctx,
               Error& err) {
    if (fold ? !EqualFold(key, f.name) : key != f.name) {
        return false;
    }
    ctx.path.emplace_back(f.name);
    std::string saved = ctx.structName;
    ctx.structName = TypeNameOf<S>();
    err = ReadJson(n, s.*f.ptr, ctx);
    ctx.structName = std::move(saved);
    ctx.path.pop_back();
    return true;
}

}  // namespace detail

template <typename S>
requires HasFields<S>
void WriteJson(Writer& w, const S& s) {
    w.BeginObject();
    std::apply([&](const auto&... f) { (detail::writeField(w, s, f), ...); }, JsonFields(&s));
    w.EndObject();
}

template <typename S>
requires HasFields<S> Error ReadJson(const Node& n, S& s, ReadContext& ctx) {
    if (n.IsNull()) {
        return {};
    }
    if (!n.IsObject()) {
        return TypeError(n, TypeNameOf<S>(), ctx);
    }
    const auto fields = JsonFields(&s);
    for (const auto& member : n.Members()) {
        // Named references, not structured bindings: clang 14 cannot capture those in lambdas.
        const std::string& key = member.first;
        const Node& child = member.second;
        Error err;
        bool done = std::apply(
            [&](const auto&... f) { return (detail::readField(child, key, false, s, f, ctx, err) || ...); }, fields);
        if (!done) {
            std::apply([&](const auto&... f) { return (detail::readField(child, key, true, s, f, ctx, err) || ...); },
                       fields);
        }
        if (err) {
            return err;
        }
    }
    return {};
}

/// The JSON text of v; fails only when a raw value inside is not valid JSON.
template <typename T>
Result<std::string> Marshal(const T& v) {
    Writer w;
    WriteJson(w, v);
    if (w.Err()) {
        return w.Err();
    }
    return w.Take();
}

/// Reads text into a fresh value: unknown members are ignored, missing ones stay at their zero value. On error
/// nothing is returned, so the caller's previous value stays untouched.
template <typename T>
Result<T> Unmarshal(std::string_view text) {
    auto doc = Value::Parse(text);
    if (!doc) {
        return doc.error();
    }
    T out{};
    ReadContext ctx;
    if (Error err = ReadJson(doc->Root(), out, ctx)) {
        return err;
    }
    return out;
}

}  // namespace kelvane::base::json
