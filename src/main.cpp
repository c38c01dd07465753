// The executable: options, then the window or the headless shell around the core.
#include "app/core.hpp"
#include "platform/platform.hpp"
#include "shell/headless_shell.hpp"

#ifdef QUIBEL_WINDOW
#include "shell/gtk_shell.hpp"
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Printed whole for -h and --help, and appended after the error on stderr for an unknown option;
// the text only describes the settings and reads none of them.
constexpr const char* usage =
    R"(Usage: quibel-proxy [--headless] [--automation] [-h|--help] [-V|--version]

Connects the Quibel Activities platform in the browser to a robot on the local network.
A local server on 127.0.0.1 forwards HTTP requests and relays WebSocket sessions to the
robot, and tells every platform page the proxy's state over /proxy/status.

  --headless   run without a window: page events are written to stdout as JSON lines,
               host commands are read from stdin, one name per line; this is also
               the mode when no display can be opened
  --automation let a WebDriver session drive the window (for tests)
  -h, --help   show this help and exit
  -V, --version
               show the version and exit

Settings, from the environment, else from $XDG_CONFIG_HOME/quibel-proxy/settings.conf
(usually ~/.config/quibel-proxy/settings.conf), else from /etc/quibel-proxy/settings.conf,
as NAME=value lines (# starts a comment); lists are comma-separated:
  QUIBEL_PROXY_PORT             port of the local server (default 14115)
  QUIBEL_PROXY_ALLOWED_HOSTS    Host names accepted besides 127.0.0.1, localhost and [::1]
  QUIBEL_PROXY_ALLOWED_ORIGINS  page origins given CORS headers and WebSockets, such as
                                https://activities.example.org (default: every origin)
  QUIBEL_PROXY_ROBOT_NETWORKS   networks the robot address must lie in, such as
                                192.168.50.0/24 or fd00::/8 (default: any address)

Environment only:
  ROBOT_PORT_LOCALHOST  robot port when the robot address is 127.0.0.1 (default 8080)
)";

#ifdef QUIBEL_WINDOW
// A variable counts only when present and non-empty, so an empty DISPLAY is treated like an unset
// one and leads to the headless fallback.
bool has_display() {
    auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY");
}
#endif

} // namespace

int main(int argc, char** argv) {
    // Runs before any option is parsed, so it also applies to the --help and --version exits.
    quibel::platform::prepare_process();
    bool headless = false;
    bool automation = false;
    // Options are matched exactly and in order: the first unknown one stops with exit code 2,
    // while --help or --version exits 0 at once, even when a later argument is invalid. Repeating
    // a flag changes nothing.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") == 0) {
            headless = true;
        } else if (std::strcmp(argv[i], "--automation") == 0) {
            automation = true;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(usage, stdout);
            return 0;
        } else if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
            std::printf("quibel-proxy %s\n", QUIBEL_VERSION);
            return 0;
        } else {
            std::fprintf(stderr, "quibel-proxy: unknown option %s\n\n%s", argv[i], usage);
            return 2;
        }
    }
#ifdef QUIBEL_WINDOW
    // Three outcomes: an opened shell runs the core and its exit code is returned, a handed-over
    // open exits 0 without starting anything here, or the reason is printed and control falls
    // through to headless.
    if (!headless) {
        std::string why;
        if (!has_display()) {
            why = "no display (DISPLAY and WAYLAND_DISPLAY are unset)";
        } else {
            auto opened = quibel::GtkShell::open({automation});
            if (opened.shell) return quibel::run(*opened.shell);
            if (opened.handed_over) return 0;
            why = std::move(opened.why);
        }
        std::fprintf(stderr, "quibel-proxy: %s; running headless\n", why.c_str());
    }
#else
    (void)headless;
    (void)automation;
#endif
    // Reached with --headless, after any failed window attempt, and always when the window is not
    // built in; --automation has no effect here.
    quibel::HeadlessShell shell{stdin, stdout};
    return quibel::run(shell);
}
