#include "base/jsonpath.h"

#include <charconv>
#include <optional>

#include "base/sprintf.h"

namespace kelvane::base::jsonpath {

namespace {

struct step {
    enum Kind { Member, Index, Wildcard, Descendant } kind;
    std::string name;
    long long index = 0;
};

bool isNameByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c >= 0x80;
}

class parser {
  public:
    explicit parser(std::string_view p) : p_(p) {}

    Result<std::vector<step>> parse() {
        if (p_.empty() || p_[0] != '$') {
            return fail("must begin with $");
        }
        pos_ = 1;
        std::vector<step> steps;
        while (pos_ < p_.size()) {
            if (p_[pos_] == '.') {
                ++pos_;
                bool descendant = false;
                if (pos_ < p_.size() && p_[pos_] == '.') {
                    descendant = true;
                    ++pos_;
                }
                if (pos_ < p_.size() && p_[pos_] == '*' && !descendant) {
                    ++pos_;
                    steps.push_back({step::Wildcard, {}});
                    continue;
                }
                if (descendant && pos_ < p_.size() && p_[pos_] == '[') {
                    auto s = bracket();
                    if (!s.ok()) {
                        return s.error();
                    }
                    if (s->kind != step::Member) {
                        return fail("only a name may follow ..");
                    }
                    s->kind = step::Descendant;
                    steps.push_back(std::move(s).value());
                    continue;
                }
                std::size_t start = pos_;
                while (pos_ < p_.size() && isNameByte(static_cast<unsigned char>(p_[pos_]))) {
                    ++pos_;
                }
                if (pos_ == start) {
                    return fail("a name must follow a dot");
                }
                steps.push_back(
                    {descendant ? step::Descendant : step::Member, std::string(p_.substr(start, pos_ - start))});
            } else if (p_[pos_] == '[') {
                auto s = bracket();
                if (!s.ok()) {
                    return s.error();
                }
                steps.push_back(std::move(s).value());
            } else {
                return fail("unexpected character");
            }
        }
        return steps;
    }

  private:
    Error fail(std::string_view why) const {
        return Error::New(
            Sprintf("invalid JSONPath %q: %s at offset %d", std::string(p_), std::string(why), static_cast<int>(pos_)));
    }

    Result<step> bracket() {
        ++pos_;  // '['
        if (pos_ >= p_.size()) {
            return fail("unterminated [");
        }
        step s{step::Member, {}};
        char c = p_[pos_];
        if (c == '*') {
            ++pos_;
            s.kind = step::Wildcard;
        } else if (c == '\'' || c == '"') {
            ++pos_;
            std::string name;
            bool closed = false;
            while (pos_ < p_.size()) {
                char d = p_[pos_++];
                if (d == '\\') {
                    if (pos_ >= p_.size()) {
                        break;
                    }
                    name.push_back(p_[pos_++]);
                } else if (d == c) {
                    closed = true;
                    break;
                } else {
                    name.push_back(d);
                }
            }
            if (!closed) {
                return fail("unterminated quoted name");
            }
            s.name = std::move(name);
        } else {
            std::size_t start = pos_;
            if (pos_ < p_.size() && p_[pos_] == '-') {
                ++pos_;
            }
            while (pos_ < p_.size() && p_[pos_] >= '0' && p_[pos_] <= '9') {
                ++pos_;
            }
            long long n = 0;
            auto [ptr, ec] = std::from_chars(p_.data() + start, p_.data() + pos_, n);
            if (ec != std::errc() || ptr != p_.data() + pos_ || pos_ == start) {
                return fail("expected an index, a quoted name or *");
            }
            s.kind = step::Index;
            s.index = n;
        }
        if (pos_ >= p_.size() || p_[pos_] != ']') {
            return fail("expected ]");
        }
        ++pos_;
        return s;
    }

    std::string_view p_;
    std::size_t pos_ = 0;
};

void descendants(const json::Node& n, const std::string& name, std::vector<json::Node>& out) {
    if (n.IsObject()) {
        for (auto& [k, v] : n.Members()) {
            if (k == name) {
                out.push_back(v);
            }
        }
        for (auto& m : n.Members()) {
            descendants(m.second, name, out);
        }
    } else if (n.IsArray()) {
        for (const auto& e : n.Elements()) {
            descendants(e, name, out);
        }
    }
}

}  // namespace

Result<Match> Eval(std::string_view path, const json::Node& root) {
    auto steps = parser(path).parse();
    if (!steps.ok()) {
        return steps.error();
    }
    Match m;
    m.nodes.push_back(root);
    for (const step& s : *steps) {
        std::vector<json::Node> next;
        for (const json::Node& n : m.nodes) {
            switch (s.kind) {
                case step::Member:
                    if (auto v = n.Find(s.name)) {
                        next.push_back(*v);
                    }
                    break;
                case step::Index:
                    if (n.IsArray()) {
                        auto els = n.Elements();
                        long long size = static_cast<long long>(els.size());
                        long long i = s.index < 0 ? size + s.index : s.index;
                        if (i >= 0 && i < size) {
                            next.push_back(els[static_cast<std::size_t>(i)]);
                        }
                    }
                    break;
                case step::Wildcard:
                    m.definite = false;
                    if (n.IsArray()) {
                        for (const auto& e : n.Elements()) {
                            next.push_back(e);
                        }
                    } else if (n.IsObject()) {
                        for (auto& member : n.Members()) {
                            next.push_back(member.second);
                        }
                    }
                    break;
                case step::Descendant:
                    m.definite = false;
                    descendants(n, s.name, next);
                    break;
            }
        }
        m.nodes = std::move(next);
    }
    if (m.nodes.empty()) {
        return Error::New(Sprintf("no match for JSONPath %q", std::string(path)));
    }
    return m;
}

}  // namespace kelvane::base::jsonpath
