// The event loops: what a throwing handler or an escaping exception leaves behind.
#include "app/runtime.hpp"

#include "support/peers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace quibel {
namespace {

// Both handlers are posted to the same executor. The second one can only fulfil the promise before
// test::deadline if the loop kept running after the first one threw. The expected line shows that
// the exception's what() text was reported.
TEST(Runtime, HandlerThatThrowsLeavesItsLoopRunning) {
    test::Diagnostics diagnostics;
    Runtime runtime{1};
    net::post(runtime.executor(), [] { throw std::runtime_error("boom"); });
    std::promise<void> after;
    net::post(runtime.executor(), [&] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(test::deadline), std::future_status::ready);
    EXPECT_TRUE(diagnostics.wait_for_line("Unexpected error on a connection: boom"));
}

struct NotAnException {};

// The co_return makes this a coroutine, so the throw only happens once co_spawn runs it on the
// loop, not when the lambda calls it.
net::awaitable<void> throws_runtime_error() {
    throw std::runtime_error("lost");
    co_return;
}

// NotAnException does not derive from std::exception and carries no message, so its expected
// diagnostic line has no ": text" suffix.
net::awaitable<int> throws_something_else() {
    throw NotAnException{};
    co_return 1;
}

// Started detached, a coroutine's escaping exception is reported as a throwing handler's is.
TEST(Runtime, ExceptionEscapingADetachedCoroutineIsReportedAndItsLoopServesOn) {
    // Each case pairs a way of spawning a throwing coroutine with report_errors as the completion
    // handler, plus the one diagnostic line it must produce.
    struct Case {
        std::function<void(net::any_io_executor)> spawn;
        std::string line;
    };
    std::vector<Case> cases{
        {[](auto ex) { net::co_spawn(ex, throws_runtime_error(), report_errors); },
         "Unexpected error on a connection: lost"},
        {[](auto ex) { net::co_spawn(ex, throws_something_else(), report_errors); },
         "Unexpected error on a connection"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Fresh diagnostics and runtime per case, so one case's lines cannot satisfy or spoil the
        // next.
        test::Diagnostics diagnostics;
        Runtime runtime{1};
        c.spawn(runtime.executor());
        EXPECT_TRUE(diagnostics.wait_for_line(c.line));
        std::promise<void> after;
        net::post(runtime.executor(), [&] { after.set_value(); });
        EXPECT_EQ(after.get_future().wait_for(test::deadline), std::future_status::ready);
        // Exactly one line, so the escaping exception is reported once and nothing else is logged.
        EXPECT_EQ(diagnostics.lines(), std::vector<std::string>{c.line});
    }
}

} // namespace
} // namespace quibel
