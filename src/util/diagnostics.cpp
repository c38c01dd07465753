// Diagnostics: one line each on stderr, and the exit on a broken internal invariant.
#include "util/diagnostics.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace quibel {

namespace {

std::mutex sink_mutex;
std::function<void(std::string_view)> sink; // guarded by sink_mutex

} // namespace

void write_diagnostic(std::string_view line) {
    std::lock_guard lock{sink_mutex};
    if (sink) {
        sink(line);
        return;
    }
    std::string text{line};
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void set_diagnostic_sink(std::function<void(std::string_view)> s) {
    std::lock_guard lock{sink_mutex};
    sink = std::move(s);
}

void internal_fault(std::string_view message) {
    std::fprintf(stderr, "internal fault: %.*s\n", static_cast<int>(message.size()),
                 message.data());
    std::fflush(stderr);
    std::_Exit(101);
}

} // namespace quibel
