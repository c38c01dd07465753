// The event loops on worker threads, and how detached work reports what escapes it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace quibel {

namespace net = boost::asio;

// Awaits an operation's results, its error code included, as a tuple: errors are values.
inline constexpr auto as_result = net::as_tuple(net::use_awaitable);

// Hands out the executor a new connection lives on.
using ExecutorSource = std::function<net::any_io_executor()>;

// Reports an exception that reached the top of a connection's work: one line on stderr.
void report_unexpected(std::exception_ptr error);

// The completion of everything started with `co_spawn`: what escapes the coroutine is
// reported instead of lost, and its loop serves on.
struct ReportErrors {
    template <class... Results> void operator()(std::exception_ptr error, Results&&...) const {
        if (error) report_unexpected(error);
    }
};

inline constexpr ReportErrors report_errors{};

// Worker threads, each running an event loop of its own. A connection stays on one loop for
// its whole life, so its completions neither cross threads nor queue behind a shared lock.
class Runtime {
public:
    explicit Runtime(unsigned threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The first loop: the server's accept loop and the host commands run there.
    net::any_io_executor executor() const;
    // The loops in turn, for new connections. Safe from any thread.
    net::any_io_executor next();
    ExecutorSource source();

    // Stops every loop and waits for the threads; pending work is dropped.
    void stop();

private:
    struct Loop;
    std::vector<std::unique_ptr<Loop>> loops_;
    std::vector<std::thread> threads_;
    std::atomic<unsigned> turn_{0};
};

} // namespace quibel
