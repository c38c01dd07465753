/*
 * Tests two channel types. `Broadcast` is a fixed-capacity fan-out channel: `create` returns a
 * sender that can be copied, and `subscribe` gives a receiver bound to an executor. `send` fails
 * with `SendError::closed` when no receiver exists, `try_recv` polls, and `recv` awaits the next
 * value, a `Lagged` notice or `Closed`. `SendQueue` is a bounded queue with many producers and one
 * consumer: a producer's `send` waits while the queue is full, and the consumer's `recv` yields an
 * empty optional once every producer is gone and nothing is left.
 */
#include "channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quibel {
namespace {

using Chan = Broadcast<int>;

// Spawns the coroutine onto `io` and runs the context until no work is left, so the future is
// ready by the time `get` is called, and `get` rethrows anything the coroutine threw. `restart` is
// needed because a context whose `run` has already returned stays stopped, and a second `run_sync`
// on the same context would otherwise return at once.
template <class T> T run_sync(net::io_context& io, net::awaitable<T> aw) {
    auto fut = net::co_spawn(io, std::move(aw), net::use_future);
    io.restart();
    io.run();
    return fut.get();
}

TEST(Broadcast, SendFailsWithoutSubscriberAndLateSubscribersSeeOnlyLaterMessages) {
    net::io_context io;
    auto tx = Chan::create(16);
    // With no receiver the value is refused, not kept: the receiver subscribed next sees only 2.
    EXPECT_EQ(tx.send(1), SendError::closed);
    auto rx = tx.subscribe(io.get_executor());
    // A successful send returns an empty result, so it tests false.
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
    // Sixteen sends fill the capacity of 16 exactly, so every receiver still holds 0 through 15.
    for (int i = 0; i < 16; ++i) tx.send(i);
    // Exactly at capacity nothing is lost.
    EXPECT_EQ(std::get<int>(*fast.try_recv()), 0);
    // The 17th value pushes out 0. `rx` has read nothing, so it is told it missed 17 - 16 = 1
    // value and then resumes at 1. `fast` had already taken 0, so it misses nothing and reads 1
    // through 16.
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
        // The copy is a second sender; the channel counts as closed only after both it and `tx`
        // are destroyed at the end of this block.
        auto copy = tx;
        copy.send(7);
    }
    // A value buffered before the senders went away is still delivered first; only the next `recv`
    // reports `Closed`.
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
    // Once the only receiver is destroyed, `send` fails again exactly as it does before any
    // subscription.
    EXPECT_EQ(tx.send(1), SendError::closed);
}

// Several threads send while subscribers on a pool receive: each sees every message of
// each sender in that sender's order, and nothing twice.
TEST(Broadcast, ConcurrentSendersAndWaitingReceiversKeepPerSenderOrder) {
    constexpr int senders = 4;
    constexpr int per_sender = 2000;
    net::thread_pool pool{3};
    // A capacity of 65536 is well above the 4 * 2000 = 8000 values sent, so no receiver can lag. A
    // `Lagged` item would fail the `get_if<int>` check below.
    auto tx = Chan::create(1 << 16);
    std::vector<std::future<bool>> results;
    std::vector<Chan::Receiver> receivers;
    for (int r = 0; r < 3; ++r) receivers.push_back(tx.subscribe(pool.get_executor()));
    for (auto& rx : receivers) {
        results.push_back(net::co_spawn(
            pool,
            [](Chan::Receiver& rx) -> net::awaitable<bool> {
                // Holds the last sequence number seen from each sender, starting at -1 so that
                // each sender's first value is expected to be 0.
                std::vector<int> last(senders, -1);
                for (int got = 0; got < senders * per_sender; ++got) {
                    auto item = co_await rx.recv();
                    auto* v = std::get_if<int>(&item);
                    if (!v) co_return false;
                    // Each value packs the sender and its sequence number: 4003 decodes as sender
                    // 2, value 3.
                    int s = *v / per_sender, n = *v % per_sender;
                    // Requiring exactly the previous number plus one catches a gap, a reordering
                    // and a duplicate alike.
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
        // The bounded wait turns a hung receiver into a test failure instead of a blocked run.
        ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_TRUE(f.get());
    }
    pool.join();
}

TEST(SendQueue, FullQueueMakesProducersWaitUntilTheConsumerTakes) {
    net::thread_pool pool{2};
    // Capacity 2: the producer's third `send` has to wait until the consumer takes an item.
    auto queue = std::make_unique<SendQueue<int>>(pool.get_executor(), 2);
    auto producer = queue->producer(pool.get_executor());
    std::atomic<int> sent = 0;
    auto done = net::co_spawn(
        pool,
        [](SendQueue<int>::Producer& p, std::atomic<int>& sent) -> net::awaitable<bool> {
            for (int i = 0; i < 5; ++i) {
                // A non-empty result means the send failed, which fails the whole producer.
                if (co_await p.send(i)) co_return false;
                ++sent;
            }
            co_return true;
        }(producer, sent),
        net::use_future);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sent < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The producer should now be parked on its third send, so the queue stays at its bound and the
    // counter stays at 2.
    EXPECT_EQ(queue->size(), 2u);
    EXPECT_EQ(sent.load(), 2);
    auto taken = net::co_spawn(
        pool,
        [](SendQueue<int>& q) -> net::awaitable<std::vector<int>> {
            std::vector<int> got;
            for (int i = 0; i < 5; ++i) got.push_back(*co_await q.recv());
            co_return got;
        }(*queue),
        net::use_future);
    // Items come out in send order, and the parked producer resumes as space frees up, so all five
    // values arrive.
    EXPECT_EQ(taken.get(), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(done.get());
    pool.join();
}

TEST(SendQueue, ProducersFailOnceTheConsumerIsGoneEvenWhileWaiting) {
    net::thread_pool pool{2};
    // Capacity 1: the first send fills the queue and the second one waits.
    auto queue = std::make_unique<SendQueue<int>>(pool.get_executor(), 1);
    auto producer = queue->producer(pool.get_executor());
    auto result = net::co_spawn(
        pool,
        [](SendQueue<int>::Producer& p) -> net::awaitable<std::optional<SendError>> {
            co_await p.send(1);
            co_return co_await p.send(2); // waits: the queue is full
        }(producer),
        net::use_future);
    while (queue->size() < 1) std::this_thread::yield();
    // Destroying the queue must wake the waiting producer with `SendError::closed` rather than
    // leave it suspended.
    queue.reset();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), SendError::closed);
    pool.join();
}

TEST(SendQueue, ConsumerSeesTheEndOnlyAfterEveryProducerIsGoneAndItIsEmpty) {
    net::io_context io;
    SendQueue<int> queue{io.get_executor(), 4};
    {
        // Two producers exist but only `a` sends. The end is reported only after both are
        // destroyed at the close of this block.
        auto a = queue.producer(io.get_executor());
        auto b = queue.producer(io.get_executor());
        run_sync(io, [](SendQueue<int>::Producer& a) -> net::awaitable<int> {
            co_await a.send(1);
            co_return 0;
        }(a));
    }
    EXPECT_EQ(run_sync(io, queue.recv()), 1);
    // Empty and with no producer left, so `recv` yields an empty optional.
    EXPECT_EQ(run_sync(io, queue.recv()), std::nullopt);
}

TEST(SendQueue, NeverDrainedQueueKeepsOrderAndItsBound) {
    // Taken items are dropped in bulk: a queue that never runs empty must still hand out
    // everything once, in order.
    net::io_context io;
    SendQueue<int> queue{io.get_executor(), 4};
    auto producer = queue.producer(io.get_executor());
    auto got = run_sync(
        io, [](SendQueue<int>::Producer& p, SendQueue<int>& q) -> net::awaitable<std::vector<int>> {
            std::vector<int> out;
            int next = 0;
            auto first = co_await p.send(next++);
            EXPECT_FALSE(first);
            // Each iteration sends one value and takes one, so the queue never runs empty: after
            // every take exactly one item remains.
            for (int i = 0; i < 100; ++i) {
                auto failed = co_await p.send(next++);
                EXPECT_FALSE(failed);
                out.push_back(*co_await q.recv());
                EXPECT_EQ(q.size(), 1u);
            }
            // Takes the last value sent, 100, which leaves the queue empty.
            out.push_back(*co_await q.recv());
            co_return out;
        }(producer, queue));
    // Expects 0 through 100, which is 101 values in total: the first send plus one per loop
    // iteration.
    std::vector<int> want(101);
    for (int i = 0; i <= 100; ++i) want[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(got, want);
}

} // namespace
} // namespace quibel
