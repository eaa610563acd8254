#include "base/encoding.h"

#include <array>

#include "base/sprintf.h"

namespace kelvane::base {

namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool isURL(Base64 form) { return form == Base64::URL || form == Base64::RawURL; }
bool isPadded(Base64 form) { return form == Base64::Std || form == Base64::URL; }

std::array<int, 256> decodeTable(std::string_view alphabet) {
    std::array<int, 256> t{};
    t.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    }
    return t;
}

Error illegalBase64(std::size_t at) { return Errorf("illegal base64 data at input byte %d", at); }

std::string hex(std::string_view data, const char* digits) {
    std::string out;
    out.reserve(data.size() * 2);
    for (char ch : data) {
        auto c = static_cast<unsigned char>(ch);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string_view asChars(std::span<const std::uint8_t> data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

}  // namespace

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string Base64Encode(std::string_view data, Base64 form) {
    const std::string_view alphabet = isURL(form) ? kURLAlphabet : kStdAlphabet;
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16 |
                          static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8 |
                          static_cast<unsigned char>(data[i + 2]);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    std::size_t left = data.size() - i;
    if (left > 0) {
        std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16;
        if (left == 2) {
            v |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
        }
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        if (left == 2) {
            out += alphabet[v >> 6 & 63];
        }
        if (isPadded(form)) {
            out.append(3 - left, '=');
        }
    }
    return out;
}

std::string Base64Encode(std::span<const std::uint8_t> data, Base64 form) { return Base64Encode(asChars(data), form); }

Result<std::string> Base64Decode(std::string_view text, Base64 form) {
    static const std::array<int, 256> stdTable = decodeTable(kStdAlphabet);
    static const std::array<int, 256> urlTable = decodeTable(kURLAlphabet);
    const std::array<int, 256>& table = isURL(form) ? urlTable : stdTable;
    const bool padded = isPadded(form);

    // Written through a pointer into a buffer of the largest size, then cut to what was decoded.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    char* w = out.data();
    std::uint32_t acc = 0;
    int n = 0;  // symbols in the current quantum
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            continue;
        }
        if (c == '=') {
            break;
        }
        int v = table[static_cast<unsigned char>(c)];
        if (v < 0) {
            return illegalBase64(i);
        }
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        if (++n == 4) {
            *w++ = static_cast<char>(acc >> 16 & 0xff);
            *w++ = static_cast<char>(acc >> 8 & 0xff);
            *w++ = static_cast<char>(acc & 0xff);
            acc = 0;
            n = 0;
        }
    }
    out.resize(static_cast<std::size_t>(w - out.data()));
    if (n == 1) {
        // One symbol carries six bits, less than a byte.
        return illegalBase64(i < text.size() ? i : text.size() - 1);
    }
    if (i < text.size()) {  // at "="
        if (!padded || n == 0) {
            return illegalBase64(i);
        }
        // A final quantum of n symbols needs 4-n "=" and nothing but line breaks after them.
        int need = 4 - n;
        std::size_t j = i;
        while (j < text.size() && need > 0) {
            if (text[j] == '=') {
                --need;
            } else if (text[j] != '\r' && text[j] != '\n') {
                return illegalBase64(j);
            }
            ++j;
        }
        if (need > 0) {
            return illegalBase64(text.size());
        }
        for (; j < text.size(); ++j) {
            if (text[j] != '\r' && text[j] != '\n') {
                return illegalBase64(j);
            }
        }
    } else if (n != 0 && padded) {
        return illegalBase64(text.size());
    }
    if (n == 2) {
        out += static_cast<char>(acc >> 4 & 0xff);
    } else if (n == 3) {
        out += static_cast<char>(acc >> 10 & 0xff);
        out += static_cast<char>(acc >> 2 & 0xff);
    }
    return out;
}

std::string HexEncode(std::string_view data) { return hex(data, "0123456789abcdef"); }
std::string HexEncode(std::span<const std::uint8_t> data) { return HexEncode(asChars(data)); }
std::string HexEncodeUpper(std::string_view data) { return hex(data, "0123456789ABCDEF"); }
std::string HexEncodeUpper(std::span<const std::uint8_t> data) { return HexEncodeUpper(asChars(data)); }

Result<std::string> HexDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 2);
    std::size_t i = 0;
    for (; i + 1 < text.size(); i += 2) {
        int hi = HexDigitValue(text[i]);
        if (hi < 0) {
            return Errorf("illegal hex data at input byte %d", i);
        }
        int lo = HexDigitValue(text[i + 1]);
        if (lo < 0) {
            return Errorf("illegal hex data at input byte %d", i + 1);
        }
        out += static_cast<char>(hi << 4 | lo);
    }
    if (i < text.size()) {
        // Like the standard Go decoder: a bad byte is named before the odd length.
        if (HexDigitValue(text[i]) < 0) {
            return Errorf("illegal hex data at input byte %d", i);
        }
        return Error::New("odd length hex string");
    }
    return out;
}

}  // namespace kelvane::base
