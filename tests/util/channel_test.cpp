// Channels between loops: wake-ups, broadcast lag and the FIFO.
#include "util/channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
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
        auto copy = tx;
        copy.send(7);
    }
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
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_EQ(tx.send(1), SendError::closed);
}

// Several threads send while subscribers on a pool receive: each sees every message of
// each sender in that sender's order, and nothing twice.
TEST(Broadcast, ConcurrentSendersAndWaitingReceiversKeepPerSenderOrder) {
    constexpr int senders = 4;
    constexpr int per_sender = 2000;
    net::thread_pool pool{3};
    auto tx = Chan::create(1 << 16);
    std::vector<std::future<bool>> results;
    std::vector<Chan::Receiver> receivers;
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

TEST(Fifo, NeverEmptiedStoreHandsOutEverythingOnceInOrder) {
    // Taken items are dropped in bulk: a store that never runs empty must still hand out
    // everything once, in order.
    Fifo<std::string> fifo;
    std::vector<std::string> got;
    int next = 0;
    fifo.push(std::to_string(next++));
    for (int i = 0; i < 100; ++i) {
        fifo.push(std::to_string(next++));
        if (i % 3 == 0) fifo.push(std::to_string(next++));
        got.push_back(fifo.pop());
    }
    while (fifo.size() > 0) got.push_back(fifo.pop());
    ASSERT_EQ(got.size(), static_cast<std::size_t>(next));
    for (int i = 0; i < next; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
    fifo.push("again");
    EXPECT_EQ(fifo.size(), 1u);
    EXPECT_EQ(fifo.pop(), "again");
}

} // namespace
} // namespace quibel
