// Channels between loops: a wake-up signal, a broadcast with lag detection, a FIFO.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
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

// A wake-up that any thread may raise and one waiter awaits. Raised twice before the
// wait, it wakes once: waiters always re-check their condition.
class Signal {
    // The pending wait, type-erased; firing posts its completion to its own executor.
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void fire(boost::system::error_code ec) = 0;
    };

    template <class Handler> struct WaiterFor : Waiter {
        WaiterFor(Handler h, net::any_io_executor fallback)
            : handler(std::move(h)),
              work(net::make_work_guard(net::get_associated_executor(handler, fallback))) {}

        void fire(boost::system::error_code ec) override {
            auto ex = work.get_executor();
            net::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
        }

        Handler handler;
        net::executor_work_guard<net::associated_executor_t<Handler, net::any_io_executor>> work;
    };

    // Owns every pending wait of an execution context, as the context owns its pending I/O:
    // a waiter holds the coroutine or session that holds the signal, and only the context's
    // shutdown can break that circle for waits that never complete.
    class Registry : public net::execution_context::service {
    public:
        using key_type = Registry;
        static inline net::execution_context::id id;

        explicit Registry(net::execution_context& ctx) : service(ctx) {}

        void add(std::shared_ptr<Waiter> w) {
            std::lock_guard lock{mutex_};
            waiters_.emplace(w.get(), std::move(w));
        }

        std::shared_ptr<Waiter> remove(Waiter* w) {
            std::lock_guard lock{mutex_};
            auto it = waiters_.find(w);
            if (it == waiters_.end()) return nullptr;
            auto owned = std::move(it->second);
            waiters_.erase(it);
            return owned;
        }

    private:
        void shutdown() override {
            std::map<Waiter*, std::shared_ptr<Waiter>> all;
            {
                std::lock_guard lock{mutex_};
                all.swap(waiters_);
            }
        }

        std::mutex mutex_;
        std::map<Waiter*, std::shared_ptr<Waiter>> waiters_;
    };

    struct State {
        std::mutex mutex;
        bool raised = false;
        std::weak_ptr<Waiter> waiter;
        Registry* registry = nullptr;
    };

public:
    explicit Signal(net::any_io_executor ex)
        : executor_(std::move(ex)), state_(std::make_shared<State>()) {
        state_->registry =
            &net::use_service<Registry>(net::query(executor_, net::execution::context));
    }

    void raise() {
        if (auto waiter = take(state_, true)) waiter->fire({});
    }

    // Ends the pending wait, if any, with operation_aborted.
    void cancel() {
        if (auto waiter = take(state_, false)) waiter->fire(net::error::operation_aborted);
    }

    template <class Token> auto async_wait(Token&& token) {
        return net::async_initiate<Token, void(boost::system::error_code)>(
            [state = state_, ex = executor_](auto handler) {
                using H = decltype(handler);
                auto slot = net::get_associated_cancellation_slot(handler);
                auto waiter = std::make_shared<WaiterFor<H>>(std::move(handler), ex);
                std::unique_lock lock{state->mutex};
                if (state->raised) {
                    state->raised = false;
                    lock.unlock();
                    waiter->fire({});
                    return;
                }
                if (slot.is_connected()) {
                    // A cancellation that comes after a raise took the waiter finds nothing.
                    slot.assign([weak = std::weak_ptr<State>(state)](net::cancellation_type) {
                        if (auto s = weak.lock())
                            if (auto w = take(s, false)) w->fire(net::error::operation_aborted);
                    });
                }
                state->waiter = waiter;
                state->registry->add(std::move(waiter));
            },
            token);
    }

    // Returns false when cancelled.
    net::awaitable<bool> wait() {
        auto [ec] = co_await async_wait(net::as_tuple(net::use_awaitable));
        co_return !ec;
    }

    // The same as an awaitable operation, without a frame of its own: error_code only.
    auto wait_op() { return async_wait(net::as_tuple(net::use_awaitable)); }

private:
    // Takes the waiter if there is one; otherwise, when raising, remembers the raise.
    static std::shared_ptr<Waiter> take(const std::shared_ptr<State>& state, bool raising) {
        std::lock_guard lock{state->mutex};
        std::shared_ptr<Waiter> waiter;
        if (auto w = state->waiter.lock()) waiter = state->registry->remove(w.get());
        state->waiter.reset();
        if (raising && !waiter) state->raised = true;
        return waiter;
    }

    net::any_io_executor executor_;
    std::shared_ptr<State> state_;
};

enum class SendError { closed };

// The result of a broadcast receive.
struct Lagged {
    std::uint64_t missed;
};

struct Closed {};

// Bounded multi-subscriber broadcast with lag reporting. Sending never blocks; it fails when
// nobody subscribes. A subscriber more than `capacity` messages behind is told how many it
// missed, then goes on from the oldest one still kept. Messages every subscriber has taken
// are not kept.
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
                // Messages every subscriber has taken go too, so memory follows the slowest.
                std::uint64_t taken = core_->next_seq;
                wake.reserve(core_->subscribers.size());
                for (auto& sub : core_->subscribers) {
                    wake.push_back(sub->signal);
                    taken = std::min(taken, sub->next_seq);
                }
                while (core_->ring.size() > core_->capacity ||
                       (!core_->ring.empty() && core_->head_seq < taken)) {
                    core_->ring.pop_front();
                    ++core_->head_seq;
                }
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
                auto [ec] = co_await sub_->signal->wait_op();
                if (ec) co_return Closed{};
            }
        }

        // Completes once there may be something to take: a message, a lag or the end. For
        // one wait at a time; cancel_wait() ends it with operation_aborted.
        template <class Handler> void async_wait(Handler&& handler) {
            sub_->signal->async_wait(std::forward<Handler>(handler));
        }

        void cancel_wait() { sub_->signal->cancel(); }

        // How many messages were sent since the last one taken, lost ones included.
        std::uint64_t backlog() const {
            std::lock_guard lock{core_->mutex};
            return core_->next_seq - sub_->next_seq;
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

// A first-in first-out store that holds no memory while empty, as the queues of idle
// sessions are. Taken items are dropped in bulk, so one that never runs empty stays small.
template <class T> class Fifo {
public:
    std::size_t size() const { return items_.size() - head_; }

    void push(T value) {
        if (head_ > 0 && head_ * 2 >= items_.size()) {
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        items_.push_back(std::move(value));
    }

    // Not for an empty store.
    T pop() {
        T item = std::move(items_[head_++]);
        if (head_ == items_.size()) clear();
        return item;
    }

    void clear() {
        std::vector<T>{}.swap(items_);
        head_ = 0;
    }

private:
    std::vector<T> items_; // taken from head_ on
    std::size_t head_ = 0;
};

} // namespace quibel
