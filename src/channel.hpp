#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace quibel {

namespace net = boost::asio;

// The description every closed queue or receiverless channel gives.
inline constexpr std::string_view channel_closed_text = "channel closed";

// A wake-up that any thread may raise and one coroutine awaits. Raised twice before the
// wait, it wakes once: waiters always re-check their condition.
class Signal {
public:
    explicit Signal(net::any_io_executor ex) : channel_(std::move(ex), 1) {}

    void raise() { channel_.try_send(boost::system::error_code{}); }

    // Returns false when cancelled.
    net::awaitable<bool> wait() {
        auto [ec] = co_await channel_.async_receive(net::as_tuple(net::use_awaitable));
        co_return !ec;
    }

private:
    net::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

enum class SendError { closed };

// The result of a broadcast receive.
struct Lagged {
    std::uint64_t missed;
};

struct Closed {};

// Bounded multi-subscriber broadcast with lag reporting. Sending never blocks; it fails when
// nobody subscribes. A subscriber more than `capacity` messages behind is told how many it
// missed, then goes on from the oldest one still kept.
template <class T> class Broadcast {
    struct Core;

public:
    class Receiver;

    class Sender {
    public:
        Sender(const Sender& other) : core_(other.core_) { add_sender(); }

        Sender(Sender&& other) noexcept = default;

        Sender& operator=(const Sender& other) {
            Sender copy{other};
            std::swap(core_, copy.core_);
            return *this;
        }

        Sender& operator=(Sender&& other) noexcept {
            Sender old{std::move(*this)};
            core_ = std::move(other.core_);
            return *this;
        }

        ~Sender() {
            if (!core_) return;
            std::vector<std::shared_ptr<Signal>> wake;
            {
                std::lock_guard lock{core_->mutex};
                if (--core_->senders == 0)
                    for (auto& sub : core_->subscribers) wake.push_back(sub->signal);
            }
            for (auto& s : wake) s->raise();
        }

        // Fails with SendError::closed when there is no subscriber at this moment; the value
        // is then left untouched.
        std::optional<SendError> send(T&& value) const {
            std::vector<std::shared_ptr<Signal>> wake;
            {
                std::lock_guard lock{core_->mutex};
                if (core_->subscribers.empty()) return SendError::closed;
                core_->ring.push_back(std::move(value));
                ++core_->next_seq;
                if (core_->ring.size() > core_->capacity) {
                    core_->ring.pop_front();
                    ++core_->head_seq;
                }
                wake.reserve(core_->subscribers.size());
                for (auto& sub : core_->subscribers) wake.push_back(sub->signal);
            }
            for (auto& s : wake) s->raise();
            return std::nullopt;
        }

        std::optional<SendError> send(const T& value) const { return send(T{value}); }

        Receiver subscribe(net::any_io_executor ex) const { return Receiver{core_, std::move(ex)}; }

        std::size_t receiver_count() const {
            std::lock_guard lock{core_->mutex};
            return core_->subscribers.size();
        }

    private:
        friend class Broadcast;

        explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) { add_sender(); }

        void add_sender() {
            std::lock_guard lock{core_->mutex};
            ++core_->senders;
        }

        std::shared_ptr<Core> core_;
    };

    class Receiver {
    public:
        using Item = std::variant<T, Lagged, Closed>;

        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;

        ~Receiver() {
            if (!core_) return;
            std::lock_guard lock{core_->mutex};
            std::erase(core_->subscribers, sub_);
        }

        // The next message, the count missed, or Closed once no sender is left.
        net::awaitable<Item> recv() {
            for (;;) {
                if (auto item = try_recv()) co_return std::move(*item);
                if (!co_await sub_->signal->wait()) co_return Closed{};
            }
        }

        std::optional<Item> try_recv() {
            std::lock_guard lock{core_->mutex};
            if (sub_->next_seq < core_->head_seq) {
                Lagged lag{core_->head_seq - sub_->next_seq};
                sub_->next_seq = core_->head_seq;
                return Item{lag};
            }
            if (sub_->next_seq < core_->next_seq) {
                auto& v = core_->ring[sub_->next_seq - core_->head_seq];
                ++sub_->next_seq;
                return Item{v};
            }
            if (core_->senders == 0) return Item{Closed{}};
            return std::nullopt;
        }

    private:
        friend class Sender;

        Receiver(std::shared_ptr<Core> core, net::any_io_executor ex)
            : core_(std::move(core)), sub_(std::make_shared<typename Core::Subscriber>(std::move(ex))) {
            std::lock_guard lock{core_->mutex};
            sub_->next_seq = core_->next_seq;
            core_->subscribers.push_back(sub_);
        }

        std::shared_ptr<Core> core_;
        std::shared_ptr<typename Core::Subscriber> sub_;
    };

    // The receiver that comes with a new channel is dropped at once: only the sender remains.
    static Sender create(std::size_t capacity) {
        auto core = std::make_shared<Core>();
        core->capacity = capacity;
        return Sender{std::move(core)};
    }

private:
    struct Core {
        struct Subscriber {
            explicit Subscriber(net::any_io_executor ex)
                : signal(std::make_shared<Signal>(std::move(ex))) {}

            std::shared_ptr<Signal> signal;
            std::uint64_t next_seq = 0; // guarded by Core::mutex
        };

        mutable std::mutex mutex;
        std::size_t capacity = 16;
        std::deque<T> ring;
        std::uint64_t head_seq = 0; // sequence number of ring.front()
        std::uint64_t next_seq = 0; // sequence number of the next message sent
        std::size_t senders = 0;
        std::vector<std::shared_ptr<Subscriber>> subscribers;
    };
};

// Bounded multi-producer single-consumer queue. A producer that finds it full waits for
// room; sending fails once the consumer is gone; the consumer sees the end once every
// producer is gone and the queue is empty.
template <class T> class SendQueue {
    struct Core {
        std::mutex mutex;
        std::size_t capacity;
        std::deque<T> items;
        std::size_t producers = 0;
        bool consumer_alive = true;
        std::shared_ptr<Signal> consumer_signal;
        std::vector<std::shared_ptr<Signal>> waiting_producers;
    };

public:
    class Producer {
    public:
        Producer(Producer&&) noexcept = default;
        Producer& operator=(Producer&&) = delete;
        Producer(const Producer&) = delete;

        ~Producer() {
            if (!core_) return;
            std::shared_ptr<Signal> wake;
            {
                std::lock_guard lock{core_->mutex};
                std::erase(core_->waiting_producers, signal_);
                if (--core_->producers == 0) wake = core_->consumer_signal;
            }
            if (wake) wake->raise();
        }

        // Waits for room; fails with SendError::closed once the consumer is gone.
        net::awaitable<std::optional<SendError>> send(T value) {
            for (;;) {
                std::shared_ptr<Signal> wake;
                {
                    std::lock_guard lock{core_->mutex};
                    if (!core_->consumer_alive) co_return SendError::closed;
                    if (core_->items.size() < core_->capacity) {
                        core_->items.push_back(std::move(value));
                        wake = core_->consumer_signal;
                    } else if (std::find(core_->waiting_producers.begin(),
                                         core_->waiting_producers.end(),
                                         signal_) == core_->waiting_producers.end()) {
                        core_->waiting_producers.push_back(signal_);
                    }
                }
                if (wake) {
                    wake->raise();
                    co_return std::nullopt;
                }
                if (!co_await signal_->wait()) co_return SendError::closed;
            }
        }

    private:
        friend class SendQueue;

        Producer(std::shared_ptr<Core> core, net::any_io_executor ex)
            : core_(std::move(core)), signal_(std::make_shared<Signal>(std::move(ex))) {
            std::lock_guard lock{core_->mutex};
            ++core_->producers;
        }

        std::shared_ptr<Core> core_;
        std::shared_ptr<Signal> signal_;
    };

    SendQueue(net::any_io_executor ex, std::size_t capacity) : core_(std::make_shared<Core>()) {
        core_->capacity = capacity;
        core_->consumer_signal = std::make_shared<Signal>(std::move(ex));
    }

    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    // The consumer going away fails every producer, now and later.
    ~SendQueue() {
        std::vector<std::shared_ptr<Signal>> wake;
        {
            std::lock_guard lock{core_->mutex};
            core_->consumer_alive = false;
            core_->items.clear();
            wake.swap(core_->waiting_producers);
        }
        for (auto& s : wake) s->raise();
    }

    Producer producer(net::any_io_executor ex) { return Producer{core_, std::move(ex)}; }

    // The next item, or nothing once every producer is gone and the queue is empty.
    net::awaitable<std::optional<T>> recv() {
        for (;;) {
            std::vector<std::shared_ptr<Signal>> wake;
            std::optional<T> item;
            bool ended = false;
            {
                std::lock_guard lock{core_->mutex};
                if (!core_->items.empty()) {
                    item.emplace(std::move(core_->items.front()));
                    core_->items.pop_front();
                    wake.swap(core_->waiting_producers);
                } else if (core_->producers == 0) {
                    ended = true;
                }
            }
            for (auto& s : wake) s->raise();
            if (item || ended) co_return item;
            if (!co_await core_->consumer_signal->wait()) co_return std::nullopt;
        }
    }

    std::size_t size() {
        std::lock_guard lock{core_->mutex};
        return core_->items.size();
    }

private:
    std::shared_ptr<Core> core_;
};

} // namespace quibel
