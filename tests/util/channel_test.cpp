// Channels between loops: wake-ups, broadcast lag and the FIFO.
#include "util/channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace quibel {
namespace {

using Chan = Broadcast<int>;

template <class T> T run_sync(net::io_context& io, net::awaitable<T> aw) {
    auto fut = net::co_spawn(io, std::move(aw), net::use_future);
    io.restart();
    io.run();
    return fut.get();
}

// A send with no receiver reports SendError::closed and is lost; a successful send returns a falsy
// value, so the receiver made afterwards sees only 2, never 1.
TEST(Broadcast, SendFailsWithoutSubscriberAndLateSubscribersSeeOnlyLaterMessages) {
    net::io_context io;
    auto tx = Chan::create(16);
    EXPECT_EQ(tx.send(1), SendError::closed);
    auto rx = tx.subscribe(io.get_executor());
    EXPECT_FALSE(tx.send(2));
    auto item = rx.try_recv();
    ASSERT_TRUE(item);
    EXPECT_EQ(std::get<int>(*item), 2);
    EXPECT_FALSE(rx.try_recv());
}

// Seventeen sends (0 to 16) into a capacity of 16 leave 1 to 16 stored; rx read none, so it first
// gets Lagged with missed 1 and then resumes at the oldest kept value, 1.
TEST(Broadcast, SubscriberMoreThanCapacityBehindIsToldHowManyItMissed) {
    net::io_context io;
    auto tx = Chan::create(16);
    auto rx = tx.subscribe(io.get_executor());
    auto fast = tx.subscribe(io.get_executor());
    for (int i = 0; i < 16; ++i) tx.send(i);
    // Exactly at capacity nothing is lost.
    EXPECT_EQ(std::get<int>(*fast.try_recv()), 0);
    tx.send(16);
    auto lag = rx.try_recv();
    ASSERT_TRUE(lag && std::holds_alternative<Lagged>(*lag));
    EXPECT_EQ(std::get<Lagged>(*lag).missed, 1u);
    EXPECT_EQ(std::get<int>(*rx.try_recv()), 1);
    for (int want = 1; want <= 16; ++want) EXPECT_EQ(std::get<int>(*fast.try_recv()), want);
}

TEST(Broadcast, ReceiversSeeClosedOnceEverySenderIsGone) {
    net::io_context io;
    std::optional<Chan::Receiver> rx;
    {
        auto tx = Chan::create(16);
        rx.emplace(tx.subscribe(io.get_executor()));
        // The copied sender counts as a sender too, so the channel closes only when both leave
        // this scope.
        auto copy = tx;
        copy.send(7);
    }
    // The 7 buffered before the close is still delivered first; only the following recv yields
    // Closed.
    auto first = run_sync(io, rx->recv());
    EXPECT_EQ(std::get<int>(first), 7);
    auto second = run_sync(io, rx->recv());
    EXPECT_TRUE(std::holds_alternative<Closed>(second));
}

TEST(Broadcast, DroppedReceiverNoLongerCounts) {
    net::io_context io;
    auto tx = Chan::create(16);
    {
        auto rx = tx.subscribe(io.get_executor());
        EXPECT_EQ(tx.receiver_count(), 1u);
    }
    // Destroying the receiver lowers the count at once, so the next send has no one to reach and
    // reports closed.
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_EQ(tx.send(1), SendError::closed);
}

// Several threads send while subscribers on a pool receive: each sees every message of
// each sender in that sender's order, and nothing twice.
TEST(Broadcast, ConcurrentSendersAndWaitingReceiversKeepPerSenderOrder) {
    constexpr int senders = 4;
    constexpr int per_sender = 2000;
    net::thread_pool pool{3};
    // The capacity of 65536 exceeds the 8000 messages in all, so no receiver can lag; a Lagged or
    // Closed item would fail the get_if and make the coroutine return false.
    auto tx = Chan::create(1 << 16);
    std::vector<std::future<bool>> results;
    std::vector<Chan::Receiver> receivers;
    // All receivers are pushed before any coroutine takes one by reference, so the vector does not
    // reallocate under them.
    for (int r = 0; r < 3; ++r) receivers.push_back(tx.subscribe(pool.get_executor()));
    for (auto& rx : receivers) {
        results.push_back(net::co_spawn(
            pool,
            [](Chan::Receiver& rx) -> net::awaitable<bool> {
                std::vector<int> last(senders, -1);
                for (int got = 0; got < senders * per_sender; ++got) {
                    auto item = co_await rx.recv();
                    auto* v = std::get_if<int>(&item);
                    if (!v) co_return false;
                    // Each value encodes its sender and sequence number, for example 4001 with
                    // per_sender 2000 gives sender 2, number 1, which must follow that sender's
                    // last number by exactly one.
                    int s = *v / per_sender, n = *v % per_sender;
                    if (n != last[s] + 1) co_return false;
                    last[s] = n;
                }
                co_return true;
            }(rx),
            net::use_future));
    }
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s)
        threads.emplace_back([&, s, copy = tx] {
            for (int n = 0; n < per_sender; ++n) copy.send(s * per_sender + n);
        });
    for (auto& t : threads) t.join();
    for (auto& f : results) {
        // The 20-second bound turns a lost message into a failure instead of a hang.
        ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_TRUE(f.get());
    }
    pool.join();
}

TEST(Broadcast, CancelledWaitEndsOnceAndLeavesTheReceiverUsable) {
    net::io_context io;
    auto tx = Broadcast<int>::create(4);
    auto rx = tx.subscribe(io.get_executor());
    std::vector<boost::system::error_code> woken;
    rx.async_wait([&](boost::system::error_code ec) { woken.push_back(ec); });
    // The cancel ends the pending wait with operation_aborted, and the send right after it must
    // not run that same handler a second time.
    rx.cancel_wait();
    tx.send(1);
    io.run();
    ASSERT_EQ(woken.size(), 1u);
    EXPECT_EQ(woken[0], net::error::operation_aborted);
    // The send made while nobody waited is not lost: the next wait ends at once.
    rx.async_wait([&](boost::system::error_code ec) { woken.push_back(ec); });
    io.restart();
    io.run();
    ASSERT_EQ(woken.size(), 2u);
    EXPECT_FALSE(woken[1]);
    auto item = rx.try_recv();
    ASSERT_TRUE(item);
    EXPECT_EQ(std::get<int>(*item), 1);
}

// Takes every message with callback waits, as the sessions do, until `want` have come.
struct CallbackReader : std::enable_shared_from_this<CallbackReader> {
    CallbackReader(Chan::Receiver r, int n) : rx(std::move(r)), want(n) {}

    // Drains everything available, checks that each value equals the count taken so far (messages
    // are 0, 1, 2, and so on), then re-arms the wait until want is reached.
    void take() {
        while (auto item = rx.try_recv()) {
            auto* v = std::get_if<int>(&*item);
            if (!v || *v != static_cast<int>(got.size())) {
                in_order = false;
                // On the first wrong value it stops without re-arming, so its loop can still run
                // out of work and end.
                return;
            }
            got.push_back(*v);
        }
        if (static_cast<int>(got.size()) == want) return;
        // The handler holds a shared_ptr to the reader, keeping it alive while the wait is
        // pending; this is why readers must be made with make_shared.
        rx.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec) self->take();
        });
    }

    Chan::Receiver rx;
    int want;
    std::vector<int> got;
    bool in_order = true;
};

// Subscribers on two loops, woken per loop, each see every message once and in order.
TEST(Broadcast, SubscribersOnSeveralLoopsEachSeeEveryMessageInOrder) {
    constexpr int messages = 3000;
    constexpr int per_loop = 40;
    std::vector<std::unique_ptr<net::io_context>> loops;
    // The concurrency hint of 1 marks each loop as run by one thread, as the thread started for it
    // below is.
    for (int l = 0; l < 2; ++l) loops.push_back(std::make_unique<net::io_context>(1));
    auto tx = Chan::create(1 << 16);
    std::vector<std::shared_ptr<CallbackReader>> readers;
    for (auto& loop : loops)
        for (int i = 0; i < per_loop; ++i) {
            readers.push_back(std::make_shared<CallbackReader>(tx.subscribe(loop->get_executor()),
                                                               messages));
            // The first take runs on the loop's own thread; sends made before its wait is armed
            // are still stored and drained there.
            net::post(*loop, [r = readers.back()] { r->take(); });
        }
    std::vector<std::thread> threads;
    for (auto& loop : loops) threads.emplace_back([l = loop.get()] { l->run(); });
    for (int n = 0; n < messages; ++n) tx.send(n);
    // Each loop's run returns only once all 40 of its readers have taken all 3000 messages and
    // stopped waiting.
    for (auto& t : threads) t.join();
    for (auto& r : readers) {
        EXPECT_TRUE(r->in_order);
        EXPECT_EQ(r->got.size(), static_cast<std::size_t>(messages));
    }
}

// One handler posted per loop runs every wait a message ends there.
TEST(Broadcast, OneMessageToManyWaitersOnALoopRunsOneHandler) {
    net::io_context io;
    auto tx = Chan::create(4);
    std::vector<Chan::Receiver> receivers;
    for (int i = 0; i < 100; ++i) receivers.push_back(tx.subscribe(io.get_executor()));
    int woken = 0;
    for (auto& rx : receivers)
        rx.async_wait([&](boost::system::error_code ec) { woken += ec ? 0 : 1; });
    tx.send(1);
    // poll counts the handlers it ran: one for all 100 waits shows the wake-up is posted once per
    // loop, and that handler completes every wait.
    EXPECT_EQ(io.poll(), 1u);
    EXPECT_EQ(woken, 100);
}

// A handler that throws costs its own wait only: the waits after it still run.
TEST(Broadcast, ThrowingWaitHandlerLosesNoOtherWake) {
    net::io_context io;
    auto tx = Chan::create(4);
    auto first = tx.subscribe(io.get_executor());
    auto second = tx.subscribe(io.get_executor());
    auto third = tx.subscribe(io.get_executor());
    int woken = 0;
    first.async_wait([](boost::system::error_code) { throw std::runtime_error("handler"); });
    second.async_wait([&](boost::system::error_code) { ++woken; });
    third.async_wait([&](boost::system::error_code) { ++woken; });
    tx.send(1);
    // The throwing handler escapes run; after restart, the two other waits still run.
    EXPECT_THROW(io.run(), std::runtime_error);
    io.restart();
    io.run();
    EXPECT_EQ(woken, 2);
}

// Dropped with a wait pending, a receiver ends it, as a closed socket ends its reads.
TEST(Broadcast, DroppedReceiverEndsItsWaitAsAborted) {
    net::io_context io;
    auto tx = Chan::create(4);
    std::vector<boost::system::error_code> woken;
    {
        auto rx = tx.subscribe(io.get_executor());
        rx.async_wait([&](boost::system::error_code ec) { woken.push_back(ec); });
    }
    // The destroyed receiver no longer counts, so the send finds no one, and the pending wait must
    // end as aborted.
    EXPECT_EQ(tx.send(1), SendError::closed);
    // run_for bounds the test in case the aborted completion never comes.
    io.run_for(std::chrono::seconds(5));
    ASSERT_EQ(woken.size(), 1u);
    EXPECT_EQ(woken[0], net::error::operation_aborted);
}

// A receiver replaced by another leaves the channel, as if dropped.
TEST(Broadcast, ReplacedReceiverLeavesTheChannel) {
    net::io_context io;
    auto tx = Chan::create(4);
    auto rx = tx.subscribe(io.get_executor());
    // Move assignment destroys the first receiver, so only the second still counts.
    rx = tx.subscribe(io.get_executor());
    EXPECT_EQ(tx.receiver_count(), 1u);
}

// A wait that never ends holds what holds its receiver; the loop's end frees both.
TEST(Broadcast, LoopEndFreesWhatWaitsOnTheChannel) {
    struct Session {
        explicit Session(Chan::Receiver r) : rx(std::move(r)) {}
        Chan::Receiver rx;
    };
    auto tx = Chan::create(4);
    std::weak_ptr<Session> weak;
    {
        net::io_context io;
        auto session = std::make_shared<Session>(tx.subscribe(io.get_executor()));
        // The handler holds the session, and the session holds the receiver; with no send, poll
        // never runs the handler, so nothing can free the session.
        session->rx.async_wait([session](boost::system::error_code) {});
        weak = session;
        session.reset();
        io.poll();
        EXPECT_FALSE(weak.expired());
    }
    // Destroying the io_context destroys the handler it never ran, releasing the session and with
    // it the receiver.
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(tx.receiver_count(), 0u);
}

TEST(Fifo, NeverEmptiedStoreHandsOutEverythingOnceInOrder) {
    // Taken items are dropped in bulk: a store that never runs empty must still hand out
    // everything once, in order.
    Fifo<std::string> fifo;
    std::vector<std::string> got;
    int next = 0;
    fifo.push(std::to_string(next++));
    for (int i = 0; i < 100; ++i) {
        fifo.push(std::to_string(next++));
        // Pushes outpace pops so the store never empties: i % 3 == 0 holds for 34 of the 100
        // iterations, so 1 + 100 + 34 = 135 values are pushed.
        if (i % 3 == 0) fifo.push(std::to_string(next++));
        got.push_back(fifo.pop());
    }
    while (fifo.size() > 0) got.push_back(fifo.pop());
    ASSERT_EQ(got.size(), static_cast<std::size_t>(next));
    for (int i = 0; i < next; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
    // Once the store is drained, a new push and pop must still work with a size of 1.
    fifo.push("again");
    EXPECT_EQ(fifo.size(), 1u);
    EXPECT_EQ(fifo.pop(), "again");
}

} // namespace
} // namespace quibel
