#pragma once

#include "shell.hpp"

#include <memory>
#include <string>

namespace quibel {

// The desktop window: one GTK window showing the embedded page in a WebKit web view.
class GtkShell : public Shell {
public:
    struct Options {
        // Lets a WebDriver session drive the window; only tests ask for it.
        bool automation = false;
    };

    // Null when no display can be opened; `why` then says so in one line.
    static std::unique_ptr<GtkShell> open(Options options, std::string& why);

    // Only open() can make the key.
    class Key {
        friend class GtkShell;
        Key() = default;
    };

    GtkShell(Key, Options options);
    ~GtkShell() override;
    int run(ShellHooks hooks) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Status of a window or web view that cannot be created.
inline constexpr int build_failure_status = 101;

} // namespace quibel
