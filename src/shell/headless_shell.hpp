// The headless shell: host commands as lines on stdin, page events as JSON lines on stdout.
#pragma once

#include "shell.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quibel {

// One output stream's only writer: any thread hands it lines and never waits for the
// reader. A reader that is gone or stuck costs lines, counted, instead of stalling the
// threads that produce them; the count goes to `notice` once the stream is writable again,
// or at the end.
class LineWriter {
public:
    using Clock = std::chrono::steady_clock;

    // `name` names the stream in the notice; `capacity` bounds the bytes queued. Without a
    // `notice` the writer tells the count on its own stream.
    LineWriter(int fd, std::string name, std::size_t capacity,
               std::function<void(std::string_view)> notice = {});
    // Finishes at once when `finish` was not called.
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Queues a line (the newline is added); false when it was dropped.
    bool write(std::string line);
    // Writes what is queued until `deadline`, then stops; later lines are dropped. Call
    // once, from a thread that is not the writer's.
    void finish(Clock::time_point deadline);

private:
    enum class Put { written, gone, timed_out };

    void drain();
    // Adds the bytes written to `written`.
    Put put(std::string_view rest, std::size_t& written);
    void tell_dropped(std::unique_lock<std::mutex>& lock);

    const int fd_;
    const std::string name_;
    const std::size_t capacity_;
    const std::function<void(std::string_view)> notice_;

    std::mutex mutex_;
    std::condition_variable cv_;       // wakes the writer's thread
    std::condition_variable done_cv_;  // wakes `finish`
    std::deque<std::string> queue_;    // guarded by mutex_
    std::size_t queued_bytes_ = 0;     // guarded by mutex_
    std::size_t dropped_ = 0;          // guarded by mutex_
    bool broken_ = false;              // guarded by mutex_: the reader is gone
    bool closing_ = false;             // guarded by mutex_
    bool stopped_ = false;             // guarded by mutex_
    std::atomic<bool> give_up_{false}; // the deadline passed: stop waiting for the reader
    std::thread thread_;
};

// Runs the core without a window: page events as JSON lines on `out`, host commands as
// lines on `in`. A termination request (SIGINT, SIGTERM; Ctrl+C, Ctrl+Break, closing the
// console) ends the process with status 0.
class HeadlessShell : public Shell {
public:
    // Holds termination requests for `run`; call before any other thread starts. Diagnostics go
    // through a writer of stderr from here on.
    HeadlessShell(std::FILE* in, std::FILE* out);
    // Gives the lines still queued a bounded time; call after the runtime has stopped.
    ~HeadlessShell() override;
    int run(ShellHooks hooks) override;

private:
    std::FILE* in_;
    std::shared_ptr<LineWriter> out_;
    std::shared_ptr<LineWriter> err_;
};

// The line a host command's answer is written as.
std::string command_answer_line(std::string_view name, const CommandResult& result);

} // namespace quibel
