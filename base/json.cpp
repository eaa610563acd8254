#include "base/json.h"

#include <nlohmann/json.hpp>

#include <unordered_map>

#include "base/encoding.h"
#include "base/sprintf.h"
#include "base/timetext.h"
#include "base/utf8.h"

namespace kelvane::base::json {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8Len(std::string_view s, std::size_t i) {
    char32_t r = 0;
    return DecodeUtf8(s, i, r);
}

void appendEscaped(std::string& out, unsigned char c) {
    static const char* hex = "0123456789abcdef";
    out += "\\u00";
    out += hex[c >> 4];
    out += hex[c & 0xF];
}

// The code unit of a "\uXXXX" escape starting at s[i] (the backslash), or -1.
int escapeUnit(std::string_view s, std::size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') {
        return -1;
    }
    int v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        int h = HexDigitValue(s[k]);
        if (h < 0) {
            return -1;
        }
        v = v * 16 + h;
    }
    return v;
}

Error syntaxError(std::size_t byte, std::size_t size) {
    if (byte >= size) {
        return Error::New("json: unexpected end of JSON input");
    }
    return Errorf("json: syntax error at byte %d", byte);
}

Error depthError() { return Error::New("json: exceeded max depth"); }

// Prepares outside text for the strict parser: inside strings, invalid UTF-8 and unpaired surrogate escapes
// become U+FFFD, as the cloud's lenient decoder reads them. Also enforces kMaxDepth, so no later recursive walk
// can exhaust the stack. Bytes outside strings are left for the parser to judge.
Result<std::string> sanitize(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    int depth = 0;
    bool inString = false;
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (!inString) {
            if (c == '"') {
                inString = true;
            } else if (c == '{' || c == '[') {
                if (++depth > kMaxDepth) {
                    return depthError();
                }
            } else if (c == '}' || c == ']') {
                --depth;
            }
            out += c;
            ++i;
            continue;
        }
        if (c == '"') {
            inString = false;
            out += c;
            ++i;
            continue;
        }
        if (c == '\\') {
            int unit = escapeUnit(s, i);
            if (unit < 0) {
                // Any other escape (valid or not) is the parser's to check; keep the pair together.
                out += c;
                if (i + 1 < s.size()) {
                    out += s[i + 1];
                }
                i += 2;
                continue;
            }
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                int low = escapeUnit(s, i + 6);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    out.append(s.substr(i, 12));
                    i += 12;
                    continue;
                }
                out += "\\ufffd";
                i += 6;
                continue;
            }
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                out += "\\ufffd";
                i += 6;
                continue;
            }
            out.append(s.substr(i, 6));
            i += 6;
            continue;
        }
        std::size_t n = utf8Len(s, i);
        if (n == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// In valid JSON: the index just past the string starting at s[i] (a quote).
std::size_t skipString(std::string_view s, std::size_t i) {
    ++i;
    while (i < s.size() && s[i] != '"') {
        i += s[i] == '\\' ? 2 : 1;
    }
    return i + 1;
}

// In valid JSON: the index just past the value starting at s[i]. Iterative, so depth costs no stack.
std::size_t skipValue(std::string_view s, std::size_t i) {
    if (s[i] == '"') {
        return skipString(s, i);
    }
    if (s[i] == '{' || s[i] == '[') {
        int depth = 0;
        while (i < s.size()) {
            char c = s[i];
            if (c == '"') {
                i = skipString(s, i);
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0) {
                    return i + 1;
                }
            }
            ++i;
        }
        return i;
    }
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !isSpace(s[i])) {
        ++i;
    }
    return i;
}

std::size_t skipSpace(std::string_view s, std::size_t i) {
    while (i < s.size() && isSpace(s[i])) {
        ++i;
    }
    return i;
}

// The decoded text of a (valid, sanitized) JSON string literal.
std::string decodeString(std::string_view lit) {
    try {
        return Json::parse(lit).get<std::string>();
    } catch (const std::exception&) {
        return std::string();
    }
}

// The raw texts of the elements of a valid array text, or of the members of a valid object text.
struct RawMember {
    std::string key;
    std::string_view raw;
};
std::vector<RawMember> rawChildren(std::string_view s, bool object) {
    std::vector<RawMember> out;
    std::size_t i = skipSpace(s, 1);
    while (i < s.size() && s[i] != '}' && s[i] != ']') {
        RawMember m;
        if (object) {
            std::size_t end = skipString(s, i);
            m.key = decodeString(s.substr(i, end - i));
            i = skipSpace(s, end);
            i = skipSpace(s, i + 1);  // the colon
        }
        std::size_t end = skipValue(s, i);
        m.raw = s.substr(i, end - i);
        out.push_back(std::move(m));
        i = skipSpace(s, end);
        if (i < s.size() && s[i] == ',') {
            i = skipSpace(s, i + 1);
        }
    }
    return out;
}

const Json& J(const void* p) {
    static const Json null;
    return p ? *static_cast<const Json*>(p) : null;
}

void dumpTo(std::string& out, const Json& j);

void dumpString(std::string& out, std::string_view s) { out += Quote(s); }

void dumpTo(std::string& out, const Json& j) {
    switch (j.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
        case Json::value_t::binary:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += j.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::string:
            dumpString(out, j.get_ref<const std::string&>());
            return;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            out += j.dump();
            return;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : j) {
                if (!first) {
                    out += ',';
                }
                first = false;
                dumpTo(out, e);
            }
            out += ']';
            return;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [k, e] : j.items()) {
                if (!first) {
                    out += ',';
                }
                first = false;
                dumpString(out, k);
                out += ':';
                dumpTo(out, e);
            }
            out += '}';
            return;
        }
    }
}

std::vector<std::string_view> splitPath(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = path.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(path.substr(start));
            return parts;
        }
        parts.push_back(path.substr(start, dot - start));
        start = dot + 1;
    }
}

int depthOf(const Json& j) {
    // Iterative, so that a value deeper than any limit is measured without recursion.
    int best = 0;
    std::vector<std::pair<const Json*, int>> stack{{&j, 0}};
    while (!stack.empty()) {
        auto [p, d] = stack.back();
        stack.pop_back();
        if (p->is_structured()) {
            ++d;
            best = std::max(best, d);
            for (const auto& e : *p) {
                stack.emplace_back(&e, d);
            }
        }
    }
    return best;
}

// Builds the document from parser events. Unlike nlohmann's own builder, which looks every member name up
// in the ordered object (quadratic in the member count), it keeps an index per open object, so huge objects
// cost linear time. A repeated member replaces the earlier value in its place, as nlohmann's builder does.
class domBuilder {
  public:
    explicit domBuilder(Json& root) : root_(root) {}

    bool null() { return put(Json()); }
    bool boolean(bool b) { return put(Json(b)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const std::string& /*text*/) { return put(Json(v)); }
    bool string(std::string& s) { return put(Json(std::move(s))); }
    bool binary(Json::binary_t& /*b*/) { return put(Json()); }
    bool start_object(std::size_t /*n*/) {
        stack_.push_back({place(Json::object()), {}});
        return true;
    }
    bool key(std::string& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t /*n*/) {
        stack_.push_back({place(Json::array()), {}});
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t pos, const std::string& /*token*/, const nlohmann::detail::exception& ex) {
        errorPos = pos;
        errorId = ex.id;
        return false;
    }

    std::size_t errorPos = 0;
    int errorId = 0;

  private:
    struct open {
        Json* j;
        std::unordered_map<std::string, std::size_t> index;
    };

    bool put(Json v) {
        place(std::move(v));
        return true;
    }

    // Only the innermost open container changes, so pointers to the outer ones stay valid.
    Json* place(Json v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        open& top = stack_.back();
        if (top.j->is_array()) {
            top.j->push_back(std::move(v));
            return &top.j->back();
        }
        auto& members = top.j->get_ref<Json::object_t&>();
        if (auto it = top.index.find(key_); it != top.index.end()) {
            auto pos = members.begin() + static_cast<std::ptrdiff_t>(it->second);
            pos->second = std::move(v);
            return &pos->second;
        }
        top.index.emplace(key_, members.size());
        members.emplace_back(std::move(key_), std::move(v));
        return &members.back().second;
    }

    Json& root_;
    std::vector<open> stack_;
    std::string key_;
};

}  // namespace

std::string Quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '<':
                case '>':
                case '&':
                    appendEscaped(out, c);
                    break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        if (c == 0x7F) {
                            out += static_cast<char>(c);
                        } else {
                            appendEscaped(out, c);
                        }
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        std::size_t n = utf8Len(s, i);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
    return out;
}

Result<std::string> CompactRaw(std::string_view raw) {
    auto clean = sanitize(raw);
    if (!clean) {
        return clean.error();
    }
    const std::string& s = *clean;
    // The parser takes a NUL byte for the end of its input; what follows would be copied unchecked.
    if (s.find('\0') != std::string::npos || !Json::accept(s)) {
        return Error::New("json: invalid raw value");
    }
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (isSpace(c)) {
            ++i;
            continue;
        }
        if (c != '"') {
            out += c;
            ++i;
            continue;
        }
        // A string: copy it, escaping what `Quote` escapes; existing escapes stay as they are.
        out += '"';
        ++i;
        while (i < s.size() && s[i] != '"') {
            auto u = static_cast<unsigned char>(s[i]);
            if (u == '\\') {
                out.append(s.substr(i, 2));
                i += 2;
            } else if (u == '<' || u == '>' || u == '&') {
                appendEscaped(out, u);
                ++i;
            } else if (u == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                       (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
                out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                i += 3;
            } else {
                out += s[i];
                ++i;
            }
        }
        out += '"';
        ++i;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Node

Kind Node::kind() const {
    switch (J(node_).type()) {
        case Json::value_t::boolean:
            return Kind::Bool;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return Kind::Number;
        case Json::value_t::string:
            return Kind::String;
        case Json::value_t::array:
            return Kind::Array;
        case Json::value_t::object:
            return Kind::Object;
        default:
            return Kind::Null;
    }
}

bool Node::Bool() const {
    const Json& j = J(node_);
    return j.is_boolean() && j.get<bool>();
}

std::string Node::String() const {
    const Json& j = J(node_);
    return j.is_string() ? j.get<std::string>() : std::string();
}

std::optional<std::int64_t> Node::Int() const {
    const Json& j = J(node_);
    if (j.is_number_integer() && !j.is_number_unsigned()) {
        return j.get<std::int64_t>();
    }
    if (j.is_number_unsigned()) {
        auto u = j.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(u);
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Node::Uint() const {
    const Json& j = J(node_);
    if (j.is_number_unsigned()) {
        return j.get<std::uint64_t>();
    }
    if (j.is_number_integer()) {
        auto i = j.get<std::int64_t>();
        if (i >= 0) {
            return static_cast<std::uint64_t>(i);
        }
    }
    return std::nullopt;
}

std::string Node::NumberText() const { return raw_.empty() ? Dump() : std::string(raw_); }

std::vector<Node> Node::Elements() const {
    const Json& j = J(node_);
    std::vector<Node> out;
    if (!j.is_array()) {
        return out;
    }
    std::vector<RawMember> raws;
    if (!raw_.empty()) {
        raws = rawChildren(raw_, false);
    }
    out.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
        out.push_back(Node(&j[i], raws.size() == j.size() ? raws[i].raw : std::string_view()));
    }
    return out;
}

std::vector<std::pair<std::string, Node>> Node::Members() const {
    const Json& j = J(node_);
    std::vector<std::pair<std::string, Node>> out;
    if (!j.is_object()) {
        return out;
    }
    std::vector<RawMember> raws;
    std::unordered_map<std::string, std::string_view> rawByKey;
    if (!raw_.empty()) {
        raws = rawChildren(raw_, true);
        if (raws.size() != j.size()) {
            // Duplicate members: the document holds the last one of each name.
            for (auto& r : raws) {
                rawByKey[r.key] = r.raw;
            }
        }
    }
    out.reserve(j.size());
    std::size_t i = 0;
    for (const auto& [k, e] : j.items()) {
        std::string_view raw;
        if (raws.size() == j.size()) {
            raw = raws[i].raw;
        } else if (auto it = rawByKey.find(k); it != rawByKey.end()) {
            raw = it->second;
        }
        out.emplace_back(k, Node(&e, raw));
        ++i;
    }
    return out;
}

std::optional<Node> Node::Find(std::string_view key) const {
    for (auto& [k, n] : Members()) {
        if (k == key) {
            return n;
        }
    }
    return std::nullopt;
}

std::string Node::Dump() const {
    std::string out;
    dumpTo(out, J(node_));
    return out;
}

std::string Node::KindName() const {
    switch (kind()) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return "bool";
        case Kind::Number:
            return "number";
        case Kind::String:
            return "string";
        case Kind::Array:
            return "array";
        case Kind::Object:
            return "object";
    }
    return "null";
}

// ---------------------------------------------------------------------------------------------------------------
// Value

struct Value::Impl {
    Json j;
    std::shared_ptr<const std::string> source;  // the text parsed, while the document is unchanged
};

Value::Value() : impl_(std::make_unique<Impl>()) {}
Value::~Value() = default;
Value::Value(const Value& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
Value::Value(Value&& other) noexcept : impl_(std::move(other.impl_)) {}
Value& Value::operator=(const Value& other) {
    if (this != &other) {
        impl_ = std::make_unique<Impl>(*other.impl_);
    }
    return *this;
}
Value& Value::operator=(Value&& other) noexcept {
    impl_ = std::move(other.impl_);
    return *this;
}

Value Value::Object() {
    Value v;
    v.impl_->j = Json::object();
    return v;
}
Value Value::Array() {
    Value v;
    v.impl_->j = Json::array();
    return v;
}
Value Value::String(std::string_view s) {
    Value v;
    // The text is stored as given; `Quote` replaces invalid UTF-8 when written.
    v.impl_->j = std::string(s);
    return v;
}
Value Value::Bool(bool b) {
    Value v;
    v.impl_->j = b;
    return v;
}
Value Value::Int(std::int64_t i) {
    Value v;
    v.impl_->j = i;
    return v;
}

Result<Value> Value::Parse(std::string_view text) {
    auto clean = sanitize(text);
    if (!clean) {
        return clean.error();
    }
    auto source = std::make_shared<const std::string>(std::move(*clean));
    Value v;
    domBuilder builder(v.impl_->j);
    bool ok = false;
    try {
        ok = Json::sax_parse(*source, &builder);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) {
        if (builder.errorId == 406) {
            return Error::New("json: number out of range");
        }
        return syntaxError(builder.errorPos == 0 ? 0 : builder.errorPos - 1, source->size());
    }
    v.impl_->source = std::move(source);
    return v;
}

Node Value::Root() const {
    if (!impl_) {
        return Node();
    }
    std::string_view raw;
    if (impl_->source) {
        raw = trim(*impl_->source);
    }
    return Node(&impl_->j, raw);
}

std::string Value::Dump() const { return Root().Dump(); }

Value Node::Copy() const {
    Value v;
    v.impl_->j = J(node_);
    return v;
}

std::optional<Node> Value::Get(std::string_view path) const {
    if (!impl_) {
        return std::nullopt;
    }
    if (path.empty()) {
        return Root();
    }
    const Json* cur = &impl_->j;
    for (auto key : splitPath(path)) {
        if (!cur->is_object()) {
            return std::nullopt;
        }
        auto it = cur->find(key);
        if (it == cur->end()) {
            return std::nullopt;
        }
        cur = &*it;
    }
    return Node(cur, std::string_view());
}

namespace {

Json* walkCreate(Json& root, const std::vector<std::string_view>& parts) {
    Json* cur = &root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (!cur->is_object()) {
            *cur = Json::object();
        }
        cur = &(*cur)[std::string(parts[i])];
    }
    if (!cur->is_object()) {
        *cur = Json::object();
    }
    return &(*cur)[std::string(parts.back())];
}

}  // namespace

void Value::Set(std::string_view path, const Value& v) {
    if (!impl_) {
        impl_ = std::make_unique<Impl>();
    }
    impl_->source.reset();
    Json copy = v.impl_ ? v.impl_->j : Json();
    if (path.empty()) {
        impl_->j = std::move(copy);
        return;
    }
    *walkCreate(impl_->j, splitPath(path)) = std::move(copy);
}

Error Value::SetRaw(std::string_view path, std::string_view raw) {
    auto parsed = Value::Parse(raw);
    if (!parsed) {
        return parsed.error();
    }
    auto parts = splitPath(path);
    int levels = path.empty() ? 0 : static_cast<int>(parts.size());
    if (levels + depthOf(parsed->impl_->j) > kMaxDepth) {
        return depthError();
    }
    Set(path, *parsed);
    return {};
}

void Value::Delete(std::string_view path) {
    if (!impl_) {
        return;
    }
    impl_->source.reset();
    if (path.empty()) {
        impl_->j = Json();
        return;
    }
    auto parts = splitPath(path);
    Json* cur = &impl_->j;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (!cur->is_object()) {
            return;
        }
        auto it = cur->find(parts[i]);
        if (it == cur->end()) {
            return;
        }
        cur = &*it;
    }
    if (cur->is_object()) {
        cur->erase(std::string(parts.back()));
    }
}

void Value::SetMember(std::string_view key, const Value& v) {
    if (!impl_ || !impl_->j.is_object()) {
        return;
    }
    impl_->source.reset();
    impl_->j[std::string(key)] = v.impl_ ? v.impl_->j : Json();
}

void Value::Append(const Value& v) {
    if (!impl_ || !impl_->j.is_array()) {
        return;
    }
    impl_->source.reset();
    impl_->j.push_back(v.impl_ ? v.impl_->j : Json());
}

bool operator==(const Value& a, const Value& b) {
    static const Json null;
    const Json& x = a.impl_ ? a.impl_->j : null;
    const Json& y = b.impl_ ? b.impl_->j : null;
    return x == y;
}

// ---------------------------------------------------------------------------------------------------------------
// Edits along a path of segments

namespace {

// A parsed node as it was written; a node without source text (none here) in its canonical form.
void writeNode(Writer& w, const Node& n) {
    if (!n.Raw().empty()) {
        w.Raw(n.Raw());
    } else {
        w.Verbatim(n.Dump());
    }
}

// value inside one new object per segment of path[i..].
void writeNested(Writer& w, const std::vector<std::string>& path, std::size_t i, std::string_view value) {
    for (std::size_t k = i; k < path.size(); ++k) {
        w.BeginObject();
        w.Key(path[k]);
    }
    w.Verbatim(value);
    for (std::size_t k = i; k < path.size(); ++k) {
        w.EndObject();
    }
}

// A decimal element index without sign or leading zeros.
std::optional<std::size_t> arrayIndex(std::string_view s) {
    if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0')) {
        return std::nullopt;
    }
    std::size_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        v = v * 10 + static_cast<std::size_t>(c - '0');
    }
    return v;
}

// Writes n with the change at path[i..] (i < path.size()) applied: value set there, or the member removed
// when value is null. Recursion is bounded by the path length, which the callers limit to kMaxDepth.
Error editAt(Writer& w, const Node& n, const std::vector<std::string>& path, std::size_t i, const std::string* value) {
    const std::string& seg = path[i];
    const bool last = i + 1 == path.size();
    if (n.IsObject()) {
        w.BeginObject();
        bool found = false;
        for (const auto& [key, child] : n.Members()) {
            if (key != seg) {
                w.Key(key);
                writeNode(w, child);
                continue;
            }
            found = true;
            if (last && value == nullptr) {
                continue;
            }
            w.Key(key);
            if (last) {
                w.Verbatim(*value);
            } else if (Error err = editAt(w, child, path, i + 1, value)) {
                return err;
            }
        }
        if (!found && value != nullptr) {
            w.Key(seg);
            writeNested(w, path, i + 1, *value);
        }
        w.EndObject();
        return {};
    }
    if (n.IsArray()) {
        std::vector<Node> elems = n.Elements();
        auto index = arrayIndex(seg);
        bool append = index && *index == elems.size();
        if (!index || *index > elems.size() || (append && value == nullptr)) {
            if (value == nullptr) {
                writeNode(w, n);
                return {};
            }
            return Errorf("json: %q is not an index of an array of %d elements", seg, elems.size());
        }
        w.BeginArray();
        for (std::size_t k = 0; k < elems.size(); ++k) {
            if (k != *index) {
                writeNode(w, elems[k]);
            } else if (last) {
                if (value != nullptr) {
                    w.Verbatim(*value);
                }
            } else if (Error err = editAt(w, elems[k], path, i + 1, value)) {
                return err;
            }
        }
        if (append) {
            writeNested(w, path, i + 1, *value);
        }
        w.EndArray();
        return {};
    }
    // A scalar or null: nothing below it to remove; a value set below it replaces it, as a missing member.
    if (value == nullptr) {
        writeNode(w, n);
    } else {
        writeNested(w, path, i, *value);
    }
    return {};
}

Result<std::string> editDocument(std::string_view doc, const std::vector<std::string>& path, const std::string* value) {
    auto parsed = Value::Parse(doc);
    if (!parsed) {
        return parsed.error();
    }
    Writer w;
    if (Error err = editAt(w, parsed->Root(), path, 0, value)) {
        return err;
    }
    if (w.Err()) {
        return w.Err();
    }
    return w.Take();
}

}  // namespace

Result<std::string> SetAtPath(std::string_view doc, const std::vector<std::string>& path, std::string_view raw) {
    // Parsed first for the reader's own error texts (position of a syntax error, depth).
    auto parsed = Value::Parse(raw);
    if (!parsed) {
        return parsed.error();
    }
    if (path.size() + static_cast<std::size_t>(depthOf(parsed->impl_->j)) > static_cast<std::size_t>(kMaxDepth)) {
        return depthError();
    }
    auto compact = CompactRaw(raw);
    if (!compact) {
        return compact.error();
    }
    if (path.empty()) {
        return compact;
    }
    return editDocument(doc, path, &*compact);
}

Result<std::string> DeleteAtPath(std::string_view doc, const std::vector<std::string>& path) {
    if (path.empty()) {
        return std::string("null");
    }
    if (path.size() > static_cast<std::size_t>(kMaxDepth)) {
        return depthError();
    }
    return editDocument(doc, path, nullptr);
}

// ---------------------------------------------------------------------------------------------------------------
// Writer

void Writer::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) {
            out_ += ',';
        }
        first_.back() = false;
    }
}

void Writer::BeginObject() {
    beforeValue();
    out_ += '{';
    first_.push_back(true);
}
void Writer::EndObject() {
    out_ += '}';
    if (!first_.empty()) {
        first_.pop_back();
    }
}
void Writer::BeginArray() {
    beforeValue();
    out_ += '[';
    first_.push_back(true);
}
void Writer::EndArray() {
    out_ += ']';
    if (!first_.empty()) {
        first_.pop_back();
    }
}
void Writer::Key(std::string_view key) {
    beforeValue();
    out_ += Quote(key);
    out_ += ':';
    afterKey_ = true;
}
void Writer::String(std::string_view s) {
    beforeValue();
    out_ += Quote(s);
}
void Writer::Bool(bool b) {
    beforeValue();
    out_ += b ? "true" : "false";
}
void Writer::Int(std::int64_t i) {
    beforeValue();
    out_ += std::to_string(i);
}
void Writer::Uint(std::uint64_t u) {
    beforeValue();
    out_ += std::to_string(u);
}
void Writer::Null() {
    beforeValue();
    out_ += "null";
}
void Writer::Raw(std::string_view raw) {
    beforeValue();
    auto compact = CompactRaw(raw);
    if (!compact) {
        if (!err_) {
            err_ = compact.error();
        }
        out_ += "null";
        return;
    }
    out_ += *compact;
}
void Writer::Verbatim(std::string_view json) {
    beforeValue();
    out_ += json;
}

// ---------------------------------------------------------------------------------------------------------------
// Reading

Error TypeError(const Node& n, std::string_view typeName, const ReadContext& ctx, bool numberTarget) {
    std::string what = n.KindName();
    if (numberTarget && n.kind() == Kind::Number) {
        what = "number " + n.NumberText();
    }
    if (ctx.structName.empty() || ctx.path.empty()) {
        return Errorf("json: cannot unmarshal %s into Go value of type %s", what, typeName);
    }
    std::string field;
    for (const auto& p : ctx.path) {
        if (!field.empty()) {
            field += '.';
        }
        field += p;
    }
    return Errorf("json: cannot unmarshal %s into Go struct field %s.%s of type %s", what, ctx.structName, field,
                  typeName);
}

Error ReadJson(const Node& n, bool& out, ReadContext& ctx) {
    if (n.IsNull()) {
        return {};
    }
    if (n.kind() != Kind::Bool) {
        return TypeError(n, "bool", ctx);
    }
    out = n.Bool();
    return {};
}

Error ReadJson(const Node& n, std::string& out, ReadContext& ctx) {
    if (n.IsNull()) {
        return {};
    }
    if (!n.IsString()) {
        return TypeError(n, "string", ctx);
    }
    out = n.String();
    return {};
}

Error ReadJsonInt(const Node& n, std::int64_t min, std::int64_t max, std::int64_t& out, std::string_view type,
                  ReadContext& ctx) {
    if (n.IsNull()) {
        return {};
    }
    if (n.kind() != Kind::Number) {
        return TypeError(n, type, ctx);
    }
    auto v = n.Int();
    if (!v || *v < min || *v > max) {
        return TypeError(n, type, ctx, true);
    }
    out = *v;
    return {};
}

Error ReadJsonUint(const Node& n, std::uint64_t max, std::uint64_t& out, std::string_view type, ReadContext& ctx) {
    if (n.IsNull()) {
        return {};
    }
    if (n.kind() != Kind::Number) {
        return TypeError(n, type, ctx);
    }
    auto v = n.Uint();
    if (!v || *v > max) {
        return TypeError(n, type, ctx, true);
    }
    out = *v;
    return {};
}

void WriteJson(Writer& w, const Time& t) {
    if (t.IsZero()) {
        w.String("0001-01-01T00:00:00Z");
        return;
    }
    w.String(FormatRFC3339Nano(t));
}

Error ReadJson(const Node& n, Time& t, ReadContext& /*ctx*/) {
    if (n.IsNull()) {
        return {};
    }
    if (!n.IsString()) {
        return Error::New("Time.UnmarshalJSON: input is not a JSON string");
    }
    auto parsed = ParseRFC3339(n.String());
    if (!parsed) {
        return parsed.error();
    }
    t = *parsed;
    return {};
}

}  // namespace kelvane::base::json
