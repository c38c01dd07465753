// The headless process: JSON lines out, command lines in, signals end it with 0.
#include "support/peers.hpp"
#include "support/proxy_under_test.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

namespace quibel {
namespace {

namespace json = boost::json;
namespace http = boost::beast::http;

// The real executable with pipes on its standard streams.
class Process {
public:
    // Forks and, in the child, puts the pipe ends on descriptors 0, 1 and 2, applies the given
    // variables and runs the executable with --headless. Exit status 127 means the exec itself
    // failed. The parent keeps only the write end of stdin and the read ends of stdout and stderr.
    explicit Process(std::vector<std::pair<std::string, std::string>> env) {
        int in[2], out[2], err[2];
        if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            // Every original pipe descriptor is closed after dup2, so the child holds only 0, 1
            // and 2. A child still holding the write end of its own stdin would never see end of
            // input when the test closes it.
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
            for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            // With both display variables removed, the child gets neither of them, even when the
            // test runner has them.
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            execl(test::proxy_exe(), test::proxy_exe(), "--headless", nullptr);
            _exit(127);
        }
        // The parent closes the child's ends. If it kept the write end of stdout, a read would
        // never see end of file after the child exits, and the drain threads would never finish.
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }

    // A child not yet reaped by wait_exit is killed and reaped here. Drain threads end when their
    // read returns end of file or an error, so they are joined before the descriptors they read
    // are closed. Descriptors already closed by close_stdout or close_stdin are -1 and skipped.
    ~Process() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (auto& t : drains_) t.join();
        for (int fd : {in_, out_, err_})
            if (fd >= 0) close(fd);
    }

    // ASSERT_EQ inside a void member only returns from send on a short or failed write; the test
    // records a fatal failure and goes on.
    void send(std::string line) {
        line += '\n';
        ASSERT_EQ(write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    // Writes these bytes to stdin; false when the process no longer reads it.
    bool try_send(std::string_view bytes) {
        // Loops because a pipe write may take only part of the bytes. Once the child no longer
        // holds its stdin, write fails with EPIPE while SIGPIPE is ignored (see IgnoreSigpipe),
        // and that ends the loop with false.
        while (!bytes.empty()) {
            auto n = write(in_, bytes.data(), bytes.size());
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // From now on stdout (or stderr) is read on a thread of its own until it ends; what
    // it held is then in `drained`. Line reads of that stream are over.
    void drain_stdout() { drain(out_, drained_out_); }
    void drain_stderr() { drain(err_, drained_err_); }

    // Waits until the drained stderr has a line matching this pattern; returns that line.
    std::optional<std::string> wait_error_matching(const std::string& pattern) {
        // Rescans every complete line of drained_err_ from the start on each wake, so a line that
        // arrived before the call also counts. regex_match needs the whole line to match, and a
        // last line still missing its newline is not looked at yet. wait_until releases
        // drain_mutex_ while waiting, which lets the drain thread append and notify; reaching
        // test::deadline gives nullopt.
        std::regex re{pattern};
        auto until = std::chrono::steady_clock::now() + test::deadline;
        std::unique_lock lock{drain_mutex_};
        for (;;) {
            std::size_t start = 0;
            for (auto nl = drained_err_.find('\n'); nl != std::string::npos;
                 start = nl + 1, nl = drained_err_.find('\n', start)) {
                std::string l = drained_err_.substr(start, nl - start);
                if (std::regex_match(l, re)) return l;
            }
            if (drain_cv_.wait_until(lock, until) == std::cv_status::timeout) return std::nullopt;
        }
    }

    // Stops reading stdout: the process's writes to it then fail.
    void close_stdout() {
        // Setting -1 keeps the destructor from closing this descriptor a second time.
        close(out_);
        out_ = -1;
    }

    void close_stdin() {
        close(in_);
        in_ = -1;
    }

    // The next stdout line, or nothing at the deadline.
    std::optional<std::string> line() { return read_line(out_, out_buf_); }
    // Reads stderr through the same routine with its own buffer, so stdout and stderr lines never
    // mix.
    std::optional<std::string> error_line() { return read_line(err_, err_buf_); }

    // A missing line records a non-fatal failure and yields a null value. A line that is not JSON
    // makes json::parse throw.
    json::value next_json() {
        auto l = line();
        EXPECT_TRUE(l) << "no line from the process";
        return l ? json::parse(*l) : json::value{};
    }

    // Reads lines until one has this member equal to this value.
    json::value wait_for(std::string_view key, std::string_view value) {
        // Lines without a matching string member are skipped. A null from next_json (no line by
        // the deadline) ends the search and is returned, which callers detect with is_null. A JSON
        // line that is not an object makes as_object throw.
        for (;;) {
            auto v = next_json();
            if (v.is_null()) return v;
            if (auto* p = v.as_object().if_contains(key); p && p->is_string() && p->get_string() == value) return v;
        }
    }

    // Polls up to 100 times, 100 ms apart, so it gives up with nullopt after about ten seconds.
    // Once the child is reaped, the raw status is kept so the destructor does not kill a process
    // that has gone. An end by signal is reported as -1.
    std::optional<int> wait_exit() {
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(100 * 1000);
        }
        return std::nullopt;
    }

    void signal(int sig) { kill(pid_, sig); }

private:
    // A complete line already in buf is returned first without touching the descriptor, and bytes
    // after its newline stay for the next call. Otherwise the time left to test::deadline is
    // recomputed on each pass, so many short reads share one deadline, and less than a millisecond
    // left counts as none. Timeout, poll failure, end of file and read errors all give nullopt,
    // and a last fragment without a newline is never returned.
    static std::optional<std::string> read_line(int fd, std::string& buf) {
        auto until = std::chrono::steady_clock::now() + test::deadline;
        for (;;) {
            if (auto nl = buf.find('\n'); nl != std::string::npos) {
                std::string l = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            auto n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buf.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The thread appends each chunk under drain_mutex_ and wakes the waiters of drain_cv_. It
    // writes into a member string through a reference, which is why the destructor joins it before
    // the object goes.
    void drain(int fd, std::string& into) {
        drains_.emplace_back([this, fd, &into] {
            char chunk[4096];
            for (;;) {
                auto n = ::read(fd, chunk, sizeof chunk);
                if (n <= 0) return;
                std::lock_guard lock{drain_mutex_};
                into.append(chunk, static_cast<std::size_t>(n));
                drain_cv_.notify_all();
            }
        });
    }

    // status_ is set only by wait_exit. drained_out_ and drained_err_ are guarded by drain_mutex_,
    // while out_buf_ and err_buf_ are touched only by line reads on the test thread.
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string out_buf_, err_buf_;
    std::optional<int> status_;
    std::mutex drain_mutex_;
    std::condition_variable drain_cv_;
    std::string drained_out_, drained_err_;
    std::vector<std::thread> drains_;
};

// A write to a pipe whose reader is gone fails instead of ending the test.
struct IgnoreSigpipe {
    // The disposition is process-wide and no destructor restores it, so it stays for the rest of
    // the test run. A Process forked afterwards also starts with SIGPIPE ignored, as an ignored
    // disposition survives exec.
    IgnoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }
};

// Used with regex_match on whole stderr lines, so \d+ accepts any count of dropped lines.
const std::string dropped_notice =
    R"(quibel-proxy: \d+ lines to stdout were dropped: its reader is gone or not reading)";

// The first stdout line is the server/status event, and the platform WebSocket client gets a
// proxy_status greeting as soon as it connects.
TEST(Headless, AnnouncesServesCommandsAndEndsOnCloseApp) {
    auto port = test::free_port();
    Process p{{{"QUIBEL_PROXY_PORT", std::to_string(port)}}};
    EXPECT_EQ(p.line(), R"({"event":"server/status","payload":{"port":)" + std::to_string(port) +
                            R"(,"is_running":true,"error_reason":null}})");
    test::WsClient platform{port};
    EXPECT_EQ(platform.read(), R"({"type":"proxy_status","version":1,"status":false,"ip":null})");

    p.send("get_proxy_state");
    EXPECT_EQ(p.line(), R"({"command":"get_proxy_state","result":{"status":false,"ip":null}})");
    p.send("start_proxy");
    // start_proxy gives its proxy/status event before the command's own result line, which is why
    // the two are read in this order.
    EXPECT_EQ(p.line(), R"({"event":"proxy/status","payload":{"status":true}})");
    EXPECT_EQ(p.line(), R"({"command":"start_proxy","result":null})");
    EXPECT_EQ(platform.read(), R"({"type":"status","action":"set","payload":{"status":true}})");
    EXPECT_EQ(p.error_line(), "Error while requesting to shutdown websockets. Probably no client "
                              "is connected to a robot. Error: channel closed");

    p.send("retry_start_server");
    EXPECT_EQ(p.line(), R"({"command":"retry_start_server","error":"server is already running"})");
    p.send("no_such_command");
    EXPECT_EQ(p.line(), R"({"command":"no_such_command","error":"Command no_such_command not found"})");

    // With the server running, request_close gives an app/close-requested event and answers
    // cancelled. In TakenPortAndBadPortVariable, where the server is not running, the same command
    // answers closed and the process ends.
    p.send("request_close");
    EXPECT_EQ(p.line(), R"({"event":"app/close-requested","payload":null})");
    EXPECT_EQ(p.line(), R"({"command":"request_close","result":"cancelled"})");

    // The end of input leaves the proxy running.
    p.send("close_app");
    EXPECT_EQ(p.wait_exit(), 0);
}

// The whole path a platform page takes, through the executable: the page names the robot,
// the host turns the proxy on, a request is forwarded and a WebSocket relayed.
TEST(Headless, ForwardsAndRelaysToARobotOnLoopback) {
    test::Robot robot;
    auto port = test::free_port();
    // ROBOT_PORT_LOCALHOST carries the port of the test robot, so the proxy can reach it on
    // loopback once the page names 127.0.0.1.
    Process p{{{"QUIBEL_PROXY_PORT", std::to_string(port)},
               {"ROBOT_PORT_LOCALHOST", std::to_string(robot.port())}}};
    ASSERT_TRUE(p.line()) << "no server/status line";
    test::WsClient platform{port};
    EXPECT_EQ(platform.read(), R"({"type":"proxy_status","version":1,"status":false,"ip":null})");
    // The set address comes back to the page as a message of the same shape.
    platform.send(R"({"type":"ip","action":"set","payload":{"ip":"127.0.0.1"}})");
    EXPECT_EQ(platform.read(), R"({"type":"ip","action":"set","payload":{"ip":"127.0.0.1"}})");
    p.send("start_proxy");
    EXPECT_EQ(platform.read(), R"({"type":"status","action":"set","payload":{"status":true}})");
    // wait_for skips the proxy/status event line that comes before the start_proxy result.
    EXPECT_FALSE(p.wait_for("command", "start_proxy").is_null());

    // The version number 11 makes this an HTTP/1.1 request; the expected body is the robot's
    // answer.
    auto res = test::http_exchange(port, {http::verb::get, "/health", 11});
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(res.body(), R"({"robot":"ok"})");
    test::WsClient relayed{port, "/echo"};
    relayed.send("hello robot");
    EXPECT_EQ(relayed.read(), "hello robot");

    p.send("close_app");
    EXPECT_EQ(p.wait_exit(), 0);
}

class HeadlessSignal : public testing::TestWithParam<int> {};

TEST_P(HeadlessSignal, EndOfInputKeepsRunningAndSignalsEndWithZero) {
    int sig = GetParam();
    if (sig == SIGTERM && test::under_wine())
        GTEST_SKIP() << "Wine ends a process on SIGTERM as TerminateProcess does, running none "
                        "of its code; Ctrl+C (SIGINT) is the case that runs";
    auto port = test::free_port();
    Process p{{{"QUIBEL_PROXY_PORT", std::to_string(port)}}};
    p.wait_for("event", "server/status");
    // Closing stdin before the signal shows that the end of input alone does not end the process:
    // the WebSocket client still connects and gets its greeting afterwards.
    p.close_stdin();
    test::WsClient platform{port};
    EXPECT_TRUE(platform.read());
    p.signal(sig);
    EXPECT_EQ(p.wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, HeadlessSignal, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& info) {
                             // Gives the instances readable names ending in Sigterm and Sigint
                             // instead of numeric indices.
                             return std::string{info.param == SIGTERM ? "Sigterm" : "Sigint"};
                         });

TEST(Headless, TakenPortAndBadPortVariable) {
    boost::asio::io_context io;
    // The acceptor binds a port the system picks and stays open for the whole test. The process
    // therefore cannot bind it, and it reports is_running false with port_already_in_use.
    test::tcp::acceptor holder{io, {net::ip::make_address("127.0.0.1"), 0}};
    auto port = holder.local_endpoint().port();
    Process taken{{{"QUIBEL_PROXY_PORT", std::to_string(port)}}};
    EXPECT_EQ(taken.line(), R"({"event":"server/status","payload":{"port":)" +
                                std::to_string(port) +
                                R"(,"is_running":false,"error_reason":"port_already_in_use"}})");
    taken.send("request_close");
    EXPECT_EQ(taken.line(), R"({"command":"request_close","result":"closed"})");
    EXPECT_EQ(taken.wait_exit(), 0);

    // "80a" does not parse as a 16-bit number, so the process says so on stderr and falls back to
    // 14115, which get_server_status then reports.
    Process bad{{{"QUIBEL_PROXY_PORT", "80a"}}};
    EXPECT_EQ(bad.error_line(), R"(QUIBEL_PROXY_PORT="80a" is not a valid u16; using 14115)");
    bad.send("get_server_status");
    auto answer = bad.wait_for("command", "get_server_status");
    EXPECT_EQ(answer.at("result").at("port"), 14115);
}

TEST(Headless, ReadsTheUserSettingsFileOnce) {
    namespace fs = std::filesystem;
    // The directory name carries the test's pid, so separate test processes get separate
    // directories. XDG_CONFIG_HOME points the process at quibel-proxy/settings.conf inside it.
    auto dir = fs::temp_directory_path() / ("quibel-headless-" + std::to_string(getpid()));
    fs::create_directories(dir / "quibel-proxy");
    auto file = dir / "quibel-proxy" / "settings.conf";
    auto port = test::free_port();
    std::ofstream{file} << "# lockdown for the lab\nQUIBEL_PROXY_PORT=" << port
                        << "\nQUIBEL_PROXY_ALLOWED_HOSTS=quibel.test\n"
                           "QUIBEL_PROXY_ROBOT_NETWORKS=10.0.0.0/33\n";
    Process p{{{"XDG_CONFIG_HOME", dir.string()}}};
    std::string read = file.string() + R"(:4: QUIBEL_PROXY_ROBOT_NETWORKS="10.0.0.0/33")";
    EXPECT_EQ(p.error_line(), read + R"(: "10.0.0.0/33" is not a valid network; skipping it)");
    EXPECT_EQ(p.error_line(), read + " has no valid network; allowing no robot address");
    auto status = p.wait_for("event", "server/status");
    EXPECT_EQ(status.at("payload").at("port"), port);
    // Read at start-up only: a later change of the file changes nothing.
    fs::remove_all(dir);

    // The allowed host matches in another letter case and with a port, and gets through to a 404
    // for an unknown path. An unlisted Host is refused with 421.
    EXPECT_TRUE(test::raw_exchange(port, "GET /proxy/x HTTP/1.1\r\nHost: Quibel.Test:" +
                                             std::to_string(port) + "\r\n\r\n")
                    .starts_with("HTTP/1.1 404"));
    EXPECT_TRUE(
        test::raw_exchange(port, "GET /proxy/x HTTP/1.1\r\nHost: rebind.example\r\n\r\n")
            .starts_with("HTTP/1.1 421"));
    test::WsClient platform{port};
    platform.read();
    platform.send(R"({"type":"ip","action":"set","payload":{"ip":"10.0.0.1"}})");
    auto answer = json::parse(platform.read().value_or("null"));
    EXPECT_EQ(answer.at("payload").at("error_code"), "unprocessable-command");
}

// Sets the robot address `count` times over the control plane, reading every answer, a few
// in flight at a time; false when an answer did not come within a second.
bool set_ip_many_times(test::WsClient& platform, int count) {
    // Sends eight messages, then reads eight answers, so a count is rounded up to a multiple of
    // eight: 3 sends 8, 16 gives two rounds, 3000 gives 375 and 10000 gives 1250. The third octet
    // is (i + k) % 250, so it stays within 0 to 249.
    constexpr int in_flight = 8;
    for (int i = 0; i < count; i += in_flight) {
        for (int k = 0; k < in_flight; ++k)
            platform.send(R"({"type":"ip","action":"set","payload":{"ip":"10.0.)" +
                          std::to_string((i + k) % 250) + R"(.1"}})");
        for (int k = 0; k < in_flight; ++k)
            if (!platform.read(std::chrono::seconds(1))) return false;
    }
    return true;
}

// Nobody reads stdout: each set address is a page event, far more than a pipe holds. The
// proxy keeps serving and counts what it could not write.
TEST(Headless, UnreadStdoutStallsNothing) {
    auto port = test::free_port();
    Process p{{{"QUIBEL_PROXY_PORT", std::to_string(port)}}};
    p.wait_for("event", "server/status");
    // Only stderr is drained, so its pipe never fills, while stdout stays unread.
    p.drain_stderr();
    test::WsClient platform{port};
    ASSERT_TRUE(platform.read());

    EXPECT_TRUE(set_ip_many_times(platform, 10000));
    // Each request gets two seconds; an answer within that time shows the HTTP side still serves
    // while stdout is unread. The forwarded request is checked only for starting an HTTP response,
    // whatever its status.
    auto preflight = test::raw_exchange(port,
                                        "OPTIONS /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                        "Origin: http://localhost:5173\r\n"
                                        "Access-Control-Request-Method: POST\r\n\r\n",
                                        std::chrono::seconds(2));
    EXPECT_EQ(preflight.substr(0, 12), "HTTP/1.1 204");
    auto forwarded = test::raw_exchange(port, "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                        std::chrono::seconds(2));
    EXPECT_EQ(forwarded.substr(0, 9), "HTTP/1.1 ");

    // Once the reader catches up, the count of what it missed is told.
    p.drain_stdout();
    EXPECT_TRUE(p.wait_error_matching(dropped_notice));
    p.send("close_app");
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST(Headless, HelpNamesTheSettingsFiles) {
    std::string out;
    // popen runs the command through the shell and pclose returns its wait status, so 0 means the
    // help run ended with exit code 0. The output is read to end of file before closing.
    if (FILE* help = popen((std::string{test::proxy_exe()} + " --help").c_str(), "r")) {
        char chunk[4096];
        while (auto n = fread(chunk, 1, sizeof chunk, help)) out.append(chunk, n);
        EXPECT_EQ(pclose(help), 0);
    }
    for (const char* text : {"$XDG_CONFIG_HOME/quibel-proxy/settings.conf",
                             "/etc/quibel-proxy/settings.conf", "QUIBEL_PROXY_ALLOWED_HOSTS",
                             "QUIBEL_PROXY_ALLOWED_ORIGINS", "QUIBEL_PROXY_ROBOT_NETWORKS"})
        EXPECT_NE(out.find(text), std::string::npos) << text;
}

// At the end, lines still queued for a stuck or vanished reader get a bounded time, then
// their count is told.
TEST(Headless, StuckOrGoneStdoutAtExit) {
    // Set before any Process is forked, so the children also ignore SIGPIPE. When the reader is
    // gone, the process's writes to its closed stdout then fail instead of ending it by signal,
    // which the exit code 0 check needs.
    IgnoreSigpipe ignore;
    for (bool gone : {false, true}) {
        SCOPED_TRACE(gone ? "reader gone" : "reader stuck");
        auto port = test::free_port();
        Process p{{{"QUIBEL_PROXY_PORT", std::to_string(port)}}};
        p.wait_for("event", "server/status");
        p.drain_stderr();
        if (gone) p.close_stdout();
        test::WsClient platform{port};
        ASSERT_TRUE(platform.read());
        // With the reader gone, 16 address changes give page events that cannot be written; the
        // stuck reader gets 3000, whose lines stay unread. In both cases the process must end with
        // 0 within five seconds and report the dropped count on stderr.
        EXPECT_TRUE(set_ip_many_times(platform, gone ? 16 : 3000));

        auto start = std::chrono::steady_clock::now();
        p.send("close_app");
        EXPECT_EQ(p.wait_exit(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_TRUE(p.wait_error_matching(dropped_notice));
    }
}

// Command lines that arrive while the process ends, after close_app or a signal, reach
// nothing that has gone.
TEST(Headless, CommandLinesWhileEndingAreHarmless) {
    IgnoreSigpipe ignore;
    // One batch is 200 repetitions of four commands, 800 lines. The twelve rounds alternate:
    // close_app on even rounds and a signal on odd ones.
    std::string commands;
    for (int i = 0; i < 200; ++i)
        commands += "get_proxy_state\nstart_proxy\nstop_proxy\nget_server_status\n";
    for (int round = 0; round < 12; ++round) {
        bool by_signal = round % 2 == 1;
        // The termination request Windows programs get is Ctrl+C.
        int sig = test::under_wine() ? SIGINT : SIGTERM;
        SCOPED_TRACE(std::string{by_signal ? (sig == SIGINT ? "SIGINT" : "SIGTERM") : "close_app"} +
                     ", round " + std::to_string(round));
        auto port = test::free_port();
        Process p{{{"QUIBEL_PROXY_PORT", std::to_string(port)}}};
        p.wait_for("event", "server/status");
        // Both output streams are drained, so the process never blocks writing its answers while
        // commands pour in.
        p.drain_stdout();
        p.drain_stderr();
        // The result is not checked here, as the process may stop reading at any point of the
        // batch.
        p.try_send(commands);
        if (by_signal)
            p.signal(sig);
        else
            p.try_send("close_app\n");
        // Lines keep coming until the process stops reading them.
        for (int i = 0; i < 50 && p.try_send(commands); ++i) {
        }
        EXPECT_EQ(p.wait_exit(), 0);
    }
}

} // namespace
} // namespace quibel
