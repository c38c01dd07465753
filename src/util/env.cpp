// Settings read from single environment variables.
#include "util/env.hpp"

#include "util/diagnostics.hpp"
#include "util/text.hpp"

#include <cstdlib>
#include <string>

namespace quibel {

std::uint16_t u16_from_env(const char* name, std::uint16_t fallback) {
    const char* raw = std::getenv(name);
    if (!raw) return fallback;
    std::string_view value{raw};
    // Text that is not valid UTF-8 gives the fallback silently, with no diagnostic line.
    if (!is_valid_utf8(value)) return fallback;
    // Unicode white space at both ends is dropped first, so " +8080\n" gives 8080, while "70000"
    // falls through to the report.
    if (auto port = parse_u16(trim_unicode_space(value))) return *port;
    write_diagnostic(std::string{name} + "=" + quote_for_diagnostic(value) +
                     " is not a valid u16; using " + std::to_string(fallback));
    return fallback;
}

} // namespace quibel
