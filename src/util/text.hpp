// UTF-8 checks, Unicode trimming, decimal ports and quoting for diagnostics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quibel {

// A trimmed decimal u16 with an optional single leading '+'; nothing when invalid.
std::optional<std::uint16_t> parse_u16(std::string_view text);

// Trims Unicode White_Space at both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Replaces each invalid UTF-8 byte with U+FFFD.
std::string utf8_lossy(std::string text);

// The value between double quotes, with `"`, `\` and control characters escaped.
std::string quote_for_diagnostic(std::string_view text);

} // namespace quibel
