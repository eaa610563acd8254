#include "base/sprintf.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/utf8.h"

namespace kelvane::base {

namespace {

struct Spec {
    bool minus = false, plus = false, sharp = false, space = false, zero = false;
    int width = -1;
    int prec = -1;
    char verb = 'v';
};

bool isPrintable(char32_t r) {
    if (r < 0x20 || r == 0x7F) {
        return false;
    }
    if (r < 0x7F) {
        return true;
    }
    if (r >= 0x80 && r <= 0x9F) {
        return false;
    }
    return !(r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF || (r >= 0xE000 && r <= 0xF8FF) ||
             (r >= 0xFFF0 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF || (r >= 0x200B && r <= 0x200F) ||
             (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F));
}

void appendEscapedRune(std::string& out, char32_t r, char quote) {
    if (r == static_cast<char32_t>(quote) || r == '\\') {
        out += '\\';
        out += static_cast<char>(r);
        return;
    }
    if (isPrintable(r)) {
        AppendUtf8(out, r);
        return;
    }
    switch (r) {
        case '\a':
            out += "\\a";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\v':
            out += "\\v";
            return;
        default:
            break;
    }
    if (r < 0x20 || r == 0x7F) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
        out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
}

std::string quoteRune(std::int64_t v) {
    std::string out = "'";
    auto r = static_cast<char32_t>(v);
    if (v < 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        r = 0xFFFD;
    }
    appendEscapedRune(out, r, '\'');
    out += '\'';
    return out;
}

std::string pad(std::string s, const Spec& sp, bool numeric) {
    if (sp.width < 0) {
        return s;
    }
    // Width counts runes, not bytes.
    std::size_t runes = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) {
            ++runes;
        }
    }
    auto w = static_cast<std::size_t>(sp.width);
    if (runes >= w) {
        return s;
    }
    std::size_t fill = w - runes;
    if (sp.minus) {
        return s + std::string(fill, ' ');
    }
    if (sp.zero && numeric) {
        std::size_t signLen = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
        if (s.compare(signLen, 2, "0x") == 0 || s.compare(signLen, 2, "0X") == 0) {
            signLen += 2;
        }
        return s.substr(0, signLen) + std::string(fill, '0') + s.substr(signLen);
    }
    return std::string(fill, ' ') + s;
}

std::string formatUnsigned(std::uint64_t u, bool negative, const Spec& sp) {
    std::string digits;
    switch (sp.verb) {
        case 'x':
            digits = fmt::format("{:x}", u);
            break;
        case 'X':
            digits = fmt::format("{:X}", u);
            break;
        case 'o':
            digits = fmt::format("{:o}", u);
            break;
        case 'b':
            digits = fmt::format("{:b}", u);
            break;
        default:
            digits = fmt::format("{}", u);
            break;
    }
    if (sp.prec >= 0 && digits.size() < static_cast<std::size_t>(sp.prec)) {
        digits = std::string(static_cast<std::size_t>(sp.prec) - digits.size(), '0') + digits;
    }
    if (sp.prec == 0 && u == 0) {
        digits.clear();
    }
    std::string prefix;
    if (sp.sharp) {
        if (sp.verb == 'x') {
            prefix = "0x";
        } else if (sp.verb == 'X') {
            prefix = "0X";
        } else if (sp.verb == 'o') {
            prefix = "0";
        } else if (sp.verb == 'b') {
            prefix = "0b";
        }
    }
    std::string sign = negative ? "-" : sp.plus ? "+" : sp.space ? " " : "";
    Spec p = sp;
    if (sp.prec >= 0) {
        p.zero = false;  // precision sets the digits; padding is with blanks
    }
    return pad(sign + prefix + digits, p, true);
}

std::string formatFloat(double f, const Spec& sp) {
    std::string s;
    char verb = sp.verb;
    if (std::isnan(f)) {
        s = "NaN";
    } else if (std::isinf(f)) {
        s = f > 0 ? "+Inf" : "-Inf";
    } else if (verb == 'f' || verb == 'F') {
        s = fmt::format("{:.{}f}", f, sp.prec < 0 ? 6 : sp.prec);
    } else if (verb == 'e' || verb == 'E') {
        s = verb == 'e' ? fmt::format("{:.{}e}", f, sp.prec < 0 ? 6 : sp.prec)
                        : fmt::format("{:.{}E}", f, sp.prec < 0 ? 6 : sp.prec);
    } else if (sp.prec >= 0) {
        s = fmt::format("{:.{}g}", f, sp.prec == 0 ? 1 : sp.prec);
    } else {
        // Shortest digits; exponent form when the exponent is < -4 or >= 6, as Go's %v does.
        char buf[64];
        auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
        std::string e(buf, res.ptr);
        auto epos = e.find('e');
        int exp = std::atoi(e.c_str() + epos + 1);
        if (exp < -4 || exp >= 6) {
            s = e.substr(0, epos) + fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
        } else {
            res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
            s.assign(buf, res.ptr);
        }
    }
    if (f >= 0 && !std::isnan(f) && s[0] != '+') {
        if (sp.plus) {
            s = "+" + s;
        } else if (sp.space) {
            s = " " + s;
        }
    }
    return pad(s, sp, true);
}

std::string badVerb(const FmtArg& a, char verb);
std::string formatArg(const FmtArg& a, const Spec& sp);

std::string formatText(const std::string& text, const Spec& sp) {
    std::string s = text;
    switch (sp.verb) {
        case 'q':
            s = sp.sharp && s.find('`') == std::string::npos ? "`" + s + "`" : Quote(s);
            break;
        case 'x':
        case 'X': {
            std::string hex;
            for (std::size_t i = 0; i < text.size(); ++i) {
                if (sp.space && i > 0) {
                    hex += ' ';
                }
                auto byte = static_cast<unsigned char>(text[i]);
                hex += sp.verb == 'x' ? fmt::format("{:02x}", byte) : fmt::format("{:02X}", byte);
            }
            s = hex;
            break;
        }
        default:
            if (sp.prec >= 0) {
                // Precision truncates to that many runes.
                std::size_t i = 0;
                int count = 0;
                while (i < s.size() && count < sp.prec) {
                    char32_t r = 0;
                    std::size_t n = DecodeUtf8(s, i, r);
                    i += n == 0 ? 1 : n;
                    ++count;
                }
                s.resize(i);
            }
            break;
    }
    return pad(s, sp, false);
}

std::string badVerb(const FmtArg& a, char verb) {
    Spec sp;
    return "%!" + std::string(1, verb) + "(" + a.type + "=" + formatArg(a, sp) + ")";
}

std::string formatArg(const FmtArg& a, const Spec& sp) {
    const char verb = sp.verb;
    switch (a.kind) {
        case FmtArg::Kind::Nil:
            if (verb == 'v' || verb == 's' || verb == 'w') {
                return pad("<nil>", sp, false);
            }
            return "%!" + std::string(1, verb) + "(<nil>)";
        case FmtArg::Kind::Bool:
            if (verb == 'v' || verb == 't') {
                return pad(a.b ? "true" : "false", sp, false);
            }
            return badVerb(a, verb);
        case FmtArg::Kind::Int:
        case FmtArg::Kind::Uint: {
            bool neg = a.kind == FmtArg::Kind::Int && a.i < 0;
            std::uint64_t mag = a.kind == FmtArg::Kind::Uint ? a.u
                                : neg                        ? static_cast<std::uint64_t>(-(a.i + 1)) + 1
                                                             : static_cast<std::uint64_t>(a.i);
            switch (verb) {
                case 'v':
                case 'd':
                case 'x':
                case 'X':
                case 'o':
                case 'b':
                    return formatUnsigned(mag, neg, sp);
                case 'c': {
                    std::string s;
                    AppendUtf8(
                        s, static_cast<char32_t>(a.kind == FmtArg::Kind::Int ? a.i : static_cast<std::int64_t>(a.u)));
                    return pad(s, sp, false);
                }
                case 'q':
                    return pad(quoteRune(a.kind == FmtArg::Kind::Int ? a.i : static_cast<std::int64_t>(a.u)), sp,
                               false);
                default:
                    return badVerb(a, verb);
            }
        }
        case FmtArg::Kind::Float:
            switch (verb) {
                case 'v':
                case 'f':
                case 'F':
                case 'e':
                case 'E':
                case 'g':
                case 'G':
                    return formatFloat(a.f, sp);
                default:
                    return badVerb(a, verb);
            }
        case FmtArg::Kind::String:
        case FmtArg::Kind::Text:
        case FmtArg::Kind::Error:
            if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X' || verb == 'w') {
                return formatText(a.s, sp);
            }
            return badVerb(a, verb);
        case FmtArg::Kind::Time:
            if (verb == 'v' || verb == 's' || verb == 'q') {
                return formatText(a.time.String(), sp);
            }
            return badVerb(a, verb);
        case FmtArg::Kind::Duration:
            if (verb == 'd' || verb == 'x' || verb == 'X') {
                FmtArg n;
                n.kind = FmtArg::Kind::Int;
                n.i = a.duration.count();
                return formatArg(n, sp);
            }
            if (verb == 'v' || verb == 's' || verb == 'q') {
                return formatText(DurationString(a.duration), sp);
            }
            return badVerb(a, verb);
        case FmtArg::Kind::List: {
            std::string s = "[";
            for (std::size_t i = 0; i < a.elems.size(); ++i) {
                if (i > 0) {
                    s += ' ';
                }
                s += formatArg(a.elems[i], sp);
            }
            return s + "]";
        }
        case FmtArg::Kind::Map: {
            std::string s = "map[";
            for (std::size_t i = 0; i < a.keys.size(); ++i) {
                if (i > 0) {
                    s += ' ';
                }
                s += formatArg(a.keys[i], sp) + ":" + formatArg(a.values[i], sp);
            }
            return s + "]";
        }
    }
    return "";
}

std::string formatImpl(std::string_view format, const std::vector<FmtArg>& args, const FmtArg** wrapped) {
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    std::size_t argi = 0;
    std::size_t i = 0;
    while (i < format.size()) {
        char c = format[i];
        if (c != '%') {
            auto next = format.find('%', i);
            if (next == std::string_view::npos) {
                next = format.size();
            }
            out.append(format.substr(i, next - i));
            i = next;
            continue;
        }
        ++i;
        if (i >= format.size()) {
            out += "%!(NOVERB)";
            break;
        }
        Spec sp;
        for (; i < format.size(); ++i) {
            char f = format[i];
            if (f == '-') {
                sp.minus = true;
            } else if (f == '+') {
                sp.plus = true;
            } else if (f == '#') {
                sp.sharp = true;
            } else if (f == ' ') {
                sp.space = true;
            } else if (f == '0') {
                sp.zero = true;
            } else {
                break;
            }
        }
        auto readNumber = [&](int& target) {
            if (i < format.size() && format[i] == '*') {
                ++i;
                if (argi < args.size() && args[argi].kind == FmtArg::Kind::Int) {
                    target = static_cast<int>(args[argi].i);
                    if (target < 0) {
                        sp.minus = true;
                        target = -target;
                    }
                }
                ++argi;
                return;
            }
            int n = -1;
            while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
                n = (n < 0 ? 0 : n * 10) + (format[i] - '0');
                ++i;
            }
            if (n >= 0) {
                target = n;
            }
        };
        readNumber(sp.width);
        if (i < format.size() && format[i] == '.') {
            ++i;
            sp.prec = 0;
            readNumber(sp.prec);
        }
        if (i >= format.size()) {
            out += "%!(NOVERB)";
            break;
        }
        // A verb is one rune.
        char32_t r = 0;
        std::size_t n = DecodeUtf8(format, i, r);
        if (n == 0) {
            n = 1;
            r = 0xFFFD;
        }
        i += n;
        if (r == '%') {
            out += '%';
            continue;
        }
        if (r > 0x7F) {
            std::string v;
            AppendUtf8(v, r);
            out += "%!" + v + "(BADVERB)";
            continue;
        }
        sp.verb = static_cast<char>(r);
        if (argi >= args.size()) {
            out += "%!" + std::string(1, sp.verb) + "(MISSING)";
            continue;
        }
        const FmtArg& a = args[argi++];
        if (sp.verb == 'T') {
            out += pad(a.type, sp, false);
            continue;
        }
        if (sp.verb == 'w') {
            if (wrapped && a.kind == FmtArg::Kind::Error && *wrapped == nullptr) {
                *wrapped = &a;
            }
            if (!wrapped || (a.kind != FmtArg::Kind::Error && a.kind != FmtArg::Kind::Nil)) {
                out += "%!w(" + a.type + "=" + formatArg(a, Spec{}) + ")";
                continue;
            }
        }
        out += formatArg(a, sp);
    }
    if (argi < args.size()) {
        out += "%!(EXTRA ";
        for (std::size_t k = argi; k < args.size(); ++k) {
            if (k > argi) {
                out += ", ";
            }
            out += args[k].type + "=" + formatArg(args[k], Spec{});
        }
        out += ")";
    }
    return out;
}

int compareArgs(const FmtArg& a, const FmtArg& b) {
    auto numeric = [](const FmtArg& x) {
        return x.kind == FmtArg::Kind::Int || x.kind == FmtArg::Kind::Uint || x.kind == FmtArg::Kind::Float ||
               x.kind == FmtArg::Kind::Bool;
    };
    if (numeric(a) && numeric(b)) {
        auto val = [](const FmtArg& x) -> long double {
            switch (x.kind) {
                case FmtArg::Kind::Int:
                    return static_cast<long double>(x.i);
                case FmtArg::Kind::Uint:
                    return static_cast<long double>(x.u);
                case FmtArg::Kind::Bool:
                    return x.b ? 1 : 0;
                default:
                    return static_cast<long double>(x.f);
            }
        };
        long double va = val(a), vb = val(b);
        return va < vb ? -1 : va > vb ? 1 : 0;
    }
    Spec sp;
    std::string ta = formatArg(a, sp), tb = formatArg(b, sp);
    return ta.compare(tb);
}

}  // namespace

namespace detail {

void SortMap(FmtArg& map) {
    std::vector<std::size_t> order(map.keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return compareArgs(map.keys[x], map.keys[y]) < 0; });
    std::vector<FmtArg> keys, values;
    for (std::size_t i : order) {
        keys.push_back(std::move(map.keys[i]));
        values.push_back(std::move(map.values[i]));
    }
    map.keys = std::move(keys);
    map.values = std::move(values);
}

}  // namespace detail

std::string SprintfArgs(std::string_view format, const std::vector<FmtArg>& args) {
    return formatImpl(format, args, nullptr);
}

std::string SprintArgs(const std::vector<FmtArg>& args) {
    std::string out;
    Spec sp;
    for (std::size_t i = 0; i < args.size(); ++i) {
        bool isString = args[i].kind == FmtArg::Kind::String;
        if (i > 0 && !isString && args[i - 1].kind != FmtArg::Kind::String) {
            out += ' ';
        }
        out += formatArg(args[i], sp);
    }
    return out;
}

Error ErrorfArgs(std::string_view format, const std::vector<FmtArg>& args) {
    const FmtArg* wrapped = nullptr;
    std::string text = formatImpl(format, args, &wrapped);
    if (wrapped == nullptr) {
        return Error::New(std::move(text));
    }
    return WrapText(std::move(text), wrapped->err);
}

std::string Quote(std::string_view s) {
    std::string out = "\"";
    out.reserve(s.size() + 2);
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t r = 0;
        std::size_t n = DecodeUtf8(s, i, r);
        if (n == 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        appendEscapedRune(out, r, '"');
        i += n;
    }
    out += '"';
    return out;
}

std::string DurationString(Duration d) {
    std::int64_t ns = d.count();
    if (ns == 0) {
        return "0s";
    }
    bool neg = ns < 0;
    std::uint64_t u = neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
    std::string sign = neg ? "-" : "";
    auto fraction = [](std::uint64_t v, int digits) {
        std::uint64_t scale = 1;
        for (int k = 0; k < digits; ++k) {
            scale *= 10;
        }
        std::string whole = fmt::format("{}", v / scale);
        std::string frac = fmt::format("{:0{}}", v % scale, digits);
        while (!frac.empty() && frac.back() == '0') {
            frac.pop_back();
        }
        return frac.empty() ? whole : whole + "." + frac;
    };
    if (u < 1000000000ULL) {
        if (u < 1000) {
            return sign + fmt::format("{}ns", u);
        }
        if (u < 1000000) {
            return sign + fraction(u, 3) + "µs";
        }
        return sign + fraction(u, 6) + "ms";
    }
    std::uint64_t secs = u / 1000000000ULL;
    std::uint64_t h = secs / 3600, m = secs % 3600 / 60;
    std::string out = sign;
    if (h > 0) {
        out += fmt::format("{}h", h);
    }
    if (h > 0 || m > 0) {
        out += fmt::format("{}m", m);
    }
    out += fraction(u % 60000000000ULL, 9) + "s";
    return out;
}

}  // namespace kelvane::base
