// Settings read from single environment variables.
#pragma once

#include <cstdint>

namespace quibel {

// The value of variable `name` as a port, or `fallback`; an invalid value is reported on
// stderr. The environment is read on every call.
std::uint16_t u16_from_env(const char* name, std::uint16_t fallback);

} // namespace quibel
