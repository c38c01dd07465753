// The headless shell: host commands as lines on stdin, page events as JSON lines on stdout.
#include "headless_shell.hpp"

#include "platform/platform.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quibel {

namespace {

// The one place a request to close "the window" comes from without a window.
constexpr std::string_view close_request_line = "request_close";

// Room for a host that reads late: far more than a burst of page events, and bounded.
constexpr std::size_t output_capacity = 256 * 1024;
// What is still queued at the end gets this long to reach its reader.
constexpr auto stdout_finish_time = std::chrono::milliseconds(1000);
constexpr auto stderr_finish_time = std::chrono::milliseconds(500);
// Most bytes handed to one write.
constexpr std::size_t batch_size = 64 * 1024;
// A stuck reader is checked on this often, to give up at the deadline.
constexpr auto stuck_wait = std::chrono::milliseconds(100);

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

// The hooks as the command thread reaches them. They refer to objects of the caller of
// `run`, which end when it returns: the gate closes before that, and lines that come
// later reach nothing.
class HookGate {
public:
    explicit HookGate(ShellHooks hooks) : hooks_(std::move(hooks)) {}

    // Calls are short: the hooks hand work to the runtime and return.
    template <class F> void with(F&& f) {
        std::lock_guard lock{mutex_};
        if (hooks_) std::forward<F>(f)(*hooks_);
    }

    void close() {
        std::lock_guard lock{mutex_};
        hooks_.reset();
    }

private:
    std::mutex mutex_;
    std::optional<ShellHooks> hooks_;
};

class HeadlessApp : public AppHandle {
public:
    HeadlessApp(std::shared_ptr<LineWriter> out, std::shared_ptr<ExitLatch> exit)
        : out_(std::move(out)), exit_(std::move(exit)) {}

    bool emit(std::string_view event, std::string payload_json) override {
        json::object line;
        line["event"] = event;
        boost::system::error_code ec;
        line["payload"] = json::parse(payload_json, ec);
        if (ec) return false;
        // A line the reader is too slow for is counted by the writer, not a failed emit.
        out_->write(json::serialize(line));
        return true;
    }

    void exit(int status) override { exit_->set(status); }

private:
    std::shared_ptr<LineWriter> out_;
    std::shared_ptr<ExitLatch> exit_;
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Calls `on_line` with each line read from `fd` until its end.
template <class F> void read_lines(int fd, F&& on_line) {
    std::string line;
    char chunk[4096];
    for (;;) {
        auto n = platform::read_some(fd, chunk, sizeof chunk);
        if (n == 0) return;
        for (char c : std::string_view{chunk, n}) {
            if (c != '\n') {
                line += c;
                continue;
            }
            on_line(std::string{trim(line)});
            line.clear();
        }
    }
}

} // namespace

LineWriter::LineWriter(int fd, std::string name, std::size_t capacity,
                       std::function<void(std::string_view)> notice)
    : fd_(fd), name_(std::move(name)), capacity_(capacity), notice_(std::move(notice)) {
    platform::prepare_output(fd_);
    thread_ = std::thread{[this] { drain(); }};
}

LineWriter::~LineWriter() {
    if (thread_.joinable()) finish(Clock::now());
}

bool LineWriter::write(std::string line) {
    line += '\n';
    std::lock_guard lock{mutex_};
    if (stopped_ || broken_ || queued_bytes_ + line.size() > capacity_) {
        ++dropped_;
        return false;
    }
    queued_bytes_ += line.size();
    queue_.push_back(std::move(line));
    cv_.notify_one();
    return true;
}

void LineWriter::finish(Clock::time_point deadline) {
    std::unique_lock lock{mutex_};
    closing_ = true;
    cv_.notify_one();
    done_cv_.wait_until(lock, deadline, [&] { return stopped_; });
    give_up_ = true;
    lock.unlock();
    thread_.join();
}

void LineWriter::drain() {
    std::unique_lock lock{mutex_};
    for (;;) {
        cv_.wait(lock, [&] { return !queue_.empty() || closing_; });
        if (queue_.empty()) break;
        // What waits goes out together: one write per batch, not per line, keeps a reader
        // that falls behind, or a stream where each write is dear, from falling further.
        std::string batch;
        std::vector<std::size_t> ends; // where each line of the batch ends
        while (!queue_.empty() && batch.size() < batch_size) {
            batch += queue_.front();
            ends.push_back(batch.size());
            queue_.pop_front();
        }
        bool skip = broken_ || give_up_;
        lock.unlock();
        std::size_t written = 0;
        Put outcome = skip ? Put::timed_out : put(batch, written);
        lock.lock();
        queued_bytes_ -= batch.size();
        if (outcome == Put::gone) broken_ = true;
        // A line not written to its end is a dropped line.
        dropped_ += static_cast<std::size_t>(
            ends.end() - std::upper_bound(ends.begin(), ends.end(), written));
        // A stuck reader caught up: say what it missed. A gone one is told at the end.
        if (queue_.empty() && dropped_ > 0 && !broken_ && !give_up_) tell_dropped(lock);
    }
    stopped_ = true;
    if (dropped_ > 0) tell_dropped(lock);
    done_cv_.notify_all();
}

LineWriter::Put LineWriter::put(std::string_view rest, std::size_t& written) {
    while (!rest.empty()) {
        if (give_up_) return Put::timed_out;
        auto some = platform::write_some(fd_, rest, stuck_wait);
        if (some.gone) return Put::gone;
        rest.remove_prefix(some.bytes);
        written += some.bytes;
    }
    return Put::written;
}

void LineWriter::tell_dropped(std::unique_lock<std::mutex>& lock) {
    std::string text = "quibel-proxy: " + std::to_string(dropped_) + " lines to " + name_ +
                       " were dropped: its reader is gone or not reading";
    dropped_ = 0;
    bool queue_it = !stopped_;
    bool can_put = !broken_ && !give_up_;
    lock.unlock();
    if (notice_)
        notice_(text);
    else if (queue_it)
        write(std::move(text));
    else if (can_put) {
        std::size_t written = 0;
        put(text + '\n', written);
    }
    lock.lock();
}

std::string command_answer_line(std::string_view name, const CommandResult& result) {
    json::object line;
    line["command"] = name;
    if (result)
        line["result"] = *result;
    else
        line["error"] = result.error();
    return json::serialize(line);
}

HeadlessShell::HeadlessShell(std::FILE* in, std::FILE* out) : in_(in) {
    platform::hold_termination_requests();
    // The writers' threads start with the signals blocked, as every later thread does.
    err_ = std::make_shared<LineWriter>(fileno(stderr), "stderr", output_capacity);
    out_ = std::make_shared<LineWriter>(fileno(out), "stdout", output_capacity,
                                        [](std::string_view line) { write_diagnostic(line); });
    set_diagnostic_sink([err = err_](std::string_view line) { err->write(std::string{line}); });
}

HeadlessShell::~HeadlessShell() {
    // stdout first: the count of its dropped lines goes to stderr.
    out_->finish(LineWriter::Clock::now() + stdout_finish_time);
    err_->finish(LineWriter::Clock::now() + stderr_finish_time);
    set_diagnostic_sink({});
}

int HeadlessShell::run(ShellHooks hooks) {
    auto exit = std::make_shared<ExitLatch>();

    std::thread{[exit] {
        platform::wait_for_termination();
        exit->set(0);
    }}.detach();

    hooks.setup(std::make_shared<HeadlessApp>(out_, exit));

    // Commands arrive on their own thread, which owns what it uses: it may still be
    // reading when the process ends. The end of input leaves the proxy running.
    auto gate = std::make_shared<HookGate>(std::move(hooks));
    std::thread{[fd = fileno(in_), out = out_, exit, gate] {
        read_lines(fd, [&](std::string name) {
            if (name.empty()) return;
            gate->with([&](ShellHooks& h) {
                if (name == close_request_line) {
                    bool cancelled = h.close_requested();
                    out->write(
                        command_answer_line(name, json::value(cancelled ? "cancelled" : "closed")));
                    if (!cancelled) exit->set(0);
                    return;
                }
                auto reply = [out, name](CommandResult result) {
                    out->write(command_answer_line(name, result));
                };
                if (!h.command(name, reply))
                    reply(
                        CommandResult{boost::system::in_place_error, unknown_command_error(name)});
            });
        });
    }}.detach();

    int status = exit->wait();
    gate->close();
    return status;
}

} // namespace quibel
