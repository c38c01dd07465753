#include "headless_shell.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <thread>

namespace quibel {

namespace {

// The one place a request to close "the window" comes from without a window.
constexpr std::string_view close_request_line = "request_close";

class LineOutput {
public:
    explicit LineOutput(std::FILE* out) : out_(out) {}

    void write(const std::string& line) {
        std::lock_guard lock{mutex_};
        std::fwrite(line.data(), 1, line.size(), out_);
        std::fputc('\n', out_);
        std::fflush(out_);
    }

private:
    std::mutex mutex_;
    std::FILE* out_;
};

class ExitLatch {
public:
    void set(int status) {
        std::lock_guard lock{mutex_};
        if (!status_) status_ = status;
        cv_.notify_all();
    }

    int wait() {
        std::unique_lock lock{mutex_};
        cv_.wait(lock, [&] { return status_.has_value(); });
        return *status_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<int> status_;
};

class HeadlessApp : public AppHandle {
public:
    HeadlessApp(std::shared_ptr<LineOutput> out, std::shared_ptr<ExitLatch> exit)
        : out_(std::move(out)), exit_(std::move(exit)) {}

    bool emit(std::string_view event, std::string payload_json) override {
        json::object line;
        line["event"] = event;
        boost::system::error_code ec;
        line["payload"] = json::parse(payload_json, ec);
        if (ec) return false;
        out_->write(json::serialize(line));
        return true;
    }

    void exit(int status) override { exit_->set(status); }

private:
    std::shared_ptr<LineOutput> out_;
    std::shared_ptr<ExitLatch> exit_;
};

sigset_t termination_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

} // namespace

std::string command_answer_line(std::string_view name, const CommandResult& result) {
    json::object line;
    line["command"] = name;
    if (result)
        line["result"] = *result;
    else
        line["error"] = result.error();
    return json::serialize(line);
}

HeadlessShell::HeadlessShell(std::FILE* in, std::FILE* out) : in_(in), out_(out) {
    auto set = termination_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int HeadlessShell::run(ShellHooks hooks) {
    auto out = std::make_shared<LineOutput>(out_);
    auto exit = std::make_shared<ExitLatch>();

    std::thread{[exit] {
        auto set = termination_signals();
        int sig = 0;
        sigwait(&set, &sig);
        exit->set(0);
    }}.detach();

    hooks.setup(std::make_shared<HeadlessApp>(out, exit));

    // Commands arrive on their own thread; the end of input leaves the proxy running.
    auto hooks_ptr = std::make_shared<ShellHooks>(std::move(hooks));
    std::thread{[in = in_, out, exit, hooks_ptr] {
        std::string line;
        for (int c; (c = std::fgetc(in)) != EOF;) {
            if (c != '\n') {
                line += static_cast<char>(c);
                continue;
            }
            std::string name{trim(line)};
            line.clear();
            if (name.empty()) continue;
            if (name == close_request_line) {
                bool cancelled = hooks_ptr->close_requested();
                out->write(command_answer_line(name, json::value(cancelled ? "cancelled" : "closed")));
                if (!cancelled) exit->set(0);
                continue;
            }
            auto reply = [out, name](CommandResult result) {
                out->write(command_answer_line(name, result));
            };
            if (!hooks_ptr->command(name, reply))
                reply(CommandResult{boost::system::in_place_error, unknown_command_error(name)});
        }
    }}.detach();

    return exit->wait();
}

} // namespace quibel
