// The event loops on worker threads, and how detached work reports what escapes it.
#include "app/runtime.hpp"

#include "events/errors.hpp"

#include <exception>
#include <string>

namespace quibel {

void report_unexpected(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        write_diagnostic("Unexpected error on a connection: " + std::string{e.what()});
    } catch (...) {
        write_diagnostic("Unexpected error on a connection");
    }
}

namespace {

// A handler that throws (out of memory, say) loses its own connection, not the loop and
// every connection on it.
void run_loop(net::io_context& loop) {
    for (;;) {
        try {
            loop.run();
            return;
        } catch (...) {
            report_unexpected(std::current_exception());
        }
    }
}

} // namespace

struct Runtime::Loop : net::io_context {
    Loop() : net::io_context(1), work(net::make_work_guard(*this)) {}

    // Exposed so that every loop drops its pending work before any loop is destroyed:
    // an abandoned handler or coroutine may own objects of another loop.
    using net::io_context::shutdown;

    net::executor_work_guard<net::io_context::executor_type> work;
};

Runtime::Runtime(unsigned threads) {
    if (threads == 0) threads = 1;
    for (unsigned i = 0; i < threads; ++i) loops_.push_back(std::make_unique<Loop>());
    for (auto& loop : loops_) threads_.emplace_back([l = loop.get()] { run_loop(*l); });
}

Runtime::~Runtime() {
    stop();
    // A loop on Windows ends its shutdown only once no work is counted: its guard goes first.
    for (auto& loop : loops_) {
        loop->work.reset();
        loop->shutdown();
    }
    loops_.clear();
}

net::any_io_executor Runtime::executor() const { return loops_.front()->get_executor(); }

net::any_io_executor Runtime::next() {
    auto i = turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
    return loops_[i]->get_executor();
}

ExecutorSource Runtime::source() {
    return [this] { return next(); };
}

void Runtime::stop() {
    for (auto& loop : loops_) loop->stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

} // namespace quibel
