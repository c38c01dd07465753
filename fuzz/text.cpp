// Port parsing, Unicode trimming, lossy UTF-8, the quoting of diagnostics and the entries
// of the allow-lists.
#include "app/lockdown.hpp"
#include "util/diagnostics.hpp"
#include "util/env.hpp"
#include "util/text.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace quibel;

namespace {

// An independent reading: optional '+', then decimal digits only, at most 65535.
std::optional<std::uint16_t> reference_u16(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

bool has_raw_control(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text{reinterpret_cast<const char*>(data), size};
    if (parse_u16(text) != reference_u16(text)) std::abort();

    auto trimmed = trim_unicode_space(text);
    if (trimmed.data() < text.data() || trimmed.data() + trimmed.size() > text.data() + size)
        std::abort();
    if (is_valid_utf8(text) && trim_unicode_space(trimmed) != trimmed) std::abort();

    auto lossy = utf8_lossy(std::string{text});
    if (!is_valid_utf8(lossy)) std::abort();
    if (is_valid_utf8(text) && lossy != text) std::abort();

    auto quoted = quote_for_diagnostic(text);
    if (quoted.size() < 2 || !quoted.starts_with('"') || !quoted.ends_with('"')) std::abort();
    if (!is_valid_utf8(quoted) || has_raw_control(quoted)) std::abort();

    // An accepted entry is stored in the form it is matched in: reading it again changes nothing.
    if (auto host = parse_host_name(text); host && parse_host_name(*host) != host) std::abort();
    if (auto origin = parse_origin(text); origin && parse_origin(*origin) != origin) std::abort();
    if (auto network = parse_network(text)) {
        auto v4 = std::get_if<boost::asio::ip::network_v4>(&*network);
        auto again = parse_network(v4 ? v4->to_string()
                                      : std::get<boost::asio::ip::network_v6>(*network).to_string());
        if (again != network) std::abort();
    }

    // The whole variable reading, as the robot port is read for every request.
    static const bool quiet = (set_diagnostic_sink([](std::string_view) {}), true);
    (void)quiet;
    std::string value{text};
    if (value.find('\0') == std::string::npos) {
        setenv("QUIBEL_FUZZ_PORT", value.c_str(), 1);
        auto port = u16_from_env("QUIBEL_FUZZ_PORT", 8080);
        auto want = is_valid_utf8(text) ? reference_u16(trim_unicode_space(text)) : std::nullopt;
        if (port != want.value_or(8080)) std::abort();
    }
    return 0;
}
