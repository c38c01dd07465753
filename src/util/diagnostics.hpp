// Diagnostics: one line each on stderr, and the exit on a broken internal invariant.
#pragma once

#include <functional>
#include <string_view>

namespace quibel {

// One line on stderr (the newline is added). Tests may divert the lines.
void write_diagnostic(std::string_view line);
void set_diagnostic_sink(std::function<void(std::string_view)> sink);

// A broken internal invariant: the fixed message on stderr, then the process ends with 101.
[[noreturn]] void internal_fault(std::string_view message);

} // namespace quibel
