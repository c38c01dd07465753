#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace quibel {

namespace net = boost::asio;

// Hands out the executor a new connection lives on.
using ExecutorSource = std::function<net::any_io_executor()>;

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
