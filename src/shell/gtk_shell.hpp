// The desktop window: a WebKitGTK view of the embedded page and its bridge to the core.
#pragma once

#include "shell.hpp"

#include <memory>
#include <string>

typedef struct _GtkApplication GtkApplication;

namespace quibel {

// The desktop window: one GTK window showing the embedded page in a WebKit web view.
class GtkShell : public Shell {
public:
    struct Options {
        // Lets a WebDriver session drive the window; only tests ask for it.
        bool automation = false;
    };

    struct Opened {
        // Null when there is no window to run: see the two fields below.
        std::unique_ptr<GtkShell> shell;
        // A copy already running on this desktop was asked to show its window instead.
        bool handed_over = false;
        // Why no display could be opened, in one line.
        std::string why;
    };

    // One copy per desktop session: a second launch brings the first one's window forward.
    static Opened open(Options options);

    // Only open() can make the key.
    class Key {
        friend class GtkShell;
        Key() = default;
    };

    GtkShell(Key, Options options, GtkApplication* application);
    ~GtkShell() override;
    int run(ShellHooks hooks) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Status of a window or web view that cannot be created.
inline constexpr int build_failure_status = 101;

} // namespace quibel
