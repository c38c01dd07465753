// The shell interface the core runs in: a window or the headless line protocol.
#pragma once

#include "events/page_events.hpp"

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quibel {

// A host command's answer: its JSON result or its error text. Called once, from any thread.
using CommandResult = boost::system::result<boost::json::value, std::string>;
using Reply = std::function<void(CommandResult)>;

// What the core installs in a shell before its event loop starts.
struct ShellHooks {
    // Run once on the main thread when the loop has started.
    std::function<void(std::shared_ptr<AppHandle>)> setup;
    // False when the name is not a host command; the shell answers with its own error.
    std::function<bool(std::string_view name, Reply reply)> command;
    // On a window close request, on the main thread: true cancels the close.
    std::function<bool()> close_requested;
};

// The desktop shell: a window or the headless line protocol.
class Shell {
public:
    virtual ~Shell() = default;
    // Runs the event loop on the calling thread; returns the process exit status.
    virtual int run(ShellHooks hooks) = 0;
};

inline std::string unknown_command_error(std::string_view name) {
    return "Command " + std::string{name} + " not found";
}

} // namespace quibel
