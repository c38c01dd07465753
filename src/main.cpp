#include "lib.hpp"
#include "shell/headless_shell.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace {

constexpr const char* usage = R"(Usage: quibel-proxy [--headless] [--help] [--version]

Connects the Quibel Activities platform in the browser to a robot on the local network.
A local server on 127.0.0.1 forwards HTTP requests and relays WebSocket sessions to the
robot, and tells every platform page the proxy's state over /proxy/status.

  --headless   run without a window: page events are written to stdout as JSON lines,
               host commands are read from stdin, one name per line
  --help       show this help and exit
  --version    show the version and exit

Environment:
  QUIBEL_PROXY_PORT     port of the local server (default 14115)
  ROBOT_PORT_LOCALHOST  robot port when the robot address is 127.0.0.1 (default 8080)
)";

} // namespace

int main(int argc, char** argv) {
    bool headless = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") == 0) {
            headless = true;
        } else if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(usage, stdout);
            return 0;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("quibel-proxy %s\n", QUIBEL_VERSION);
            return 0;
        } else {
            std::fprintf(stderr, "quibel-proxy: unknown option %s\n\n%s", argv[i], usage);
            return 2;
        }
    }
    // A vanished reader of stdout must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    (void)headless;
    quibel::HeadlessShell shell{stdin, stdout};
    return quibel::run(shell);
}
