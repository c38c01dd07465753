// UTF-8 checks, Unicode trimming, decimal ports and quoting for diagnostics.
#include "util/text.hpp"

#include <cstdio>
#include <cstdlib>

namespace quibel {

namespace {

// Decodes one UTF-8 code point at `i`; nothing when the bytes there are not valid UTF-8.
std::optional<char32_t> decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    // Bytes are read as unsigned, so the comparisons against 0x80 and the masks hold where char is
    // signed.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        len = 1;
        return c;
    }
    char32_t cp;
    char32_t min;
    // The lead byte sets the length, its payload bits and the smallest code point that length may
    // encode; for example 0xC3 gives length 2 and starting bits 3.
    if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        // A stray continuation byte (0x80 to 0xBF) or a lead byte from 0xF8 up is invalid.
        return std::nullopt;
    }
    // A sequence cut off by the end of the text is invalid.
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // This rejects overlong forms (C0 80 decodes to 0, below 0x80), values past U+10FFFF and
    // surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return cp;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

} // namespace

bool is_valid_utf8(std::string_view text) {
    // decode_at sets len before the step, so i moves one whole code point at a time.
    for (std::size_t i = 0, len = 0; i < text.size(); i += len)
        if (!decode_at(text, i, len)) return false;
    return true;
}

std::string utf8_lossy(std::string text) {
    if (is_valid_utf8(text)) return text;
    std::string out;
    for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
        if (decode_at(text, i, len)) {
            out.append(text, i, len);
        } else {
            out += "\xEF\xBF\xBD";
            // Each bad byte becomes one U+FFFD, and the loop moves on by one byte; "a\xC3" becomes
            // "a" followed by U+FFFD.
            len = 1;
        }
    }
    return out;
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool seen = false;
    for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
        auto cp = decode_at(text, i, len);
        // Any invalid UTF-8 returns the text untrimmed.
        if (!cp) return text;
        if (is_white_space(*cp)) continue;
        if (!seen) begin = i, seen = true;
        end = i + len;
    }
    // Empty or all-space text gives an empty view.
    return seen ? text.substr(begin, end - begin) : text.substr(0, 0);
}

std::optional<std::uint16_t> parse_u16(std::string_view text) {
    // Only one '+' is removed, so "++1" and "+" both fail.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // The check after each digit keeps value at most 655359, so it cannot overflow; leading
        // zeros, as in "065535", are accepted.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::string quote_for_diagnostic(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
        auto cp = decode_at(text, i, len);
        if (!cp) {
            len = 1;
            cp = 0xFFFD;
        }
        char32_t c = *cp;
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case 0: out += "\\0"; continue;
        default: break;
        }
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
            out += buf;
        } else if (c == 0xFFFD && text.substr(i, len) != "\xEF\xBF\xBD") {
            out += "\xEF\xBF\xBD";
        } else {
            out += text.substr(i, len);
        }
    }
    out += '"';
    return out;
}

} // namespace quibel
