// The executable's command line: short and long options, and status 2 for a bad one.
#include "support/peers.hpp"
#include "support/proxy_under_test.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quibel::test {
namespace {

struct Outcome {
    int status = -1; // the exit status, or -1 when the process had to be killed
    std::string out;
    std::string err;
};

std::string drain(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

// Runs the executable with one argument, without a display and with stdin at its end; a
// process still running after 10 s is killed (it took the argument for a run).
Outcome run_with(const char* argument) {
    int out[2], err[2];
    if (pipe(out) || pipe(err)) throw std::runtime_error("pipe");
    auto port = std::to_string(free_port());
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {null, out[0], out[1], err[0], err[1]}) close(fd);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        setenv("QUIBEL_PROXY_PORT", port.c_str(), 1);
        execl(proxy_exe(), proxy_exe(), argument, nullptr);
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Outcome outcome;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The help text is far below a pipe's capacity, so the child never waited on a reader.
    outcome.out = drain(out[0]);
    outcome.err = drain(err[0]);
    if (status != -1 && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
    return outcome;
}

struct OptionCase {
    const char* name;
    const char* argument;
    int status;
    const char* on_stdout; // text expected on stdout ("" for none)
    const char* on_stderr; // text expected on stderr ("" for none)
};

class CommandLine : public ::testing::TestWithParam<OptionCase> {};

TEST_P(CommandLine, AnswersAndExits) {
    const auto& c = GetParam();
    auto outcome = run_with(c.argument);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    if (*c.on_stdout) EXPECT_NE(outcome.out.find(c.on_stdout), std::string::npos) << outcome.out;
    else EXPECT_EQ(outcome.out, "");
    if (*c.on_stderr) EXPECT_NE(outcome.err.find(c.on_stderr), std::string::npos) << outcome.err;
    else EXPECT_EQ(outcome.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Options, CommandLine,
    ::testing::Values(
        OptionCase{"LongHelp", "--help", 0, "Usage: quibel-proxy", ""},
        OptionCase{"ShortHelp", "-h", 0, "Usage: quibel-proxy", ""},
        OptionCase{"LongVersion", "--version", 0, "quibel-proxy " QUIBEL_VERSION "\n", ""},
        OptionCase{"ShortVersion", "-V", 0, "quibel-proxy " QUIBEL_VERSION "\n", ""},
        OptionCase{"UnknownLong", "--verbose", 2, "", "unknown option --verbose"},
        OptionCase{"UnknownShort", "-v", 2, "", "unknown option -v"},
        OptionCase{"ShortOptionsDoNotCombine", "-hV", 2, "", "unknown option -hV"}),
    CaseName{});

} // namespace
} // namespace quibel::test
