#pragma once

#include "shell.hpp"

#include <cstdio>
#include <memory>

namespace quibel {

// Runs the core without a window: page events as JSON lines on `out`, host commands as
// lines on `in`. SIGINT and SIGTERM end the process with status 0.
class HeadlessShell : public Shell {
public:
    // Blocks the termination signals; call before any other thread starts.
    HeadlessShell(std::FILE* in, std::FILE* out);
    int run(ShellHooks hooks) override;

private:
    std::FILE* in_;
    std::FILE* out_;
};

// The line a host command's answer is written as.
std::string command_answer_line(std::string_view name, const CommandResult& result);

} // namespace quibel
