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
#include <boost/asio/recycling_allocator.hpp>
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
#include <type_traits>
#include <utility>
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

// The broadcast waits of one execution context (one event loop). A send hands the waits it
// ends on a loop to that loop's queue and posts one handler, which runs them all: a message
// to a thousand sessions on two loops costs two posts, not a thousand.
class WakeQueue : public net::execution_context::service {
public:
    using key_type = WakeQueue;
    static inline net::execution_context::id id;

    // A pending wait, type-erased. It holds work on its handler's executor until it ends.
    class Waiter {
    public:
        // Frees the waiter, then runs the handler: right here when `here` is the handler's
        // executor and the caller runs on it, otherwise posted to that executor.
        virtual void complete(boost::system::error_code ec, const net::any_io_executor* here) = 0;
        // Frees the waiter without running the handler.
        virtual void destroy() = 0;

    protected:
        ~Waiter() = default;
    };

    // One subscriber's wait; guarded by the queue's mutex.
    struct Slot {
        Waiter* waiter = nullptr; // owned while set
        bool raised = false;      // woken with no wait pending: the next wait ends at once
        Slot* prev = nullptr;     // among the queue's pending waits while `waiter` is set
        Slot* next = nullptr;
    };

    explicit WakeQueue(net::execution_context& ctx) : service(ctx) {}

    static WakeQueue& of(const net::any_io_executor& ex) {
        auto& queue = net::use_service<WakeQueue>(net::query(ex, net::execution::context));
        std::lock_guard lock{queue.mutex_};
        // The loop's handler runs on the executor of the first wait: the loop itself, here.
        if (!queue.executor_) queue.executor_ = ex;
        return queue;
    }

    // Ends the pending wait of each slot, or marks the slot raised; one posted handler runs
    // the ended waits. Takes the queue's lock once for all the slots.
    template <class Items, class SlotOf> void wake(const Items& items, SlotOf slot_of) {
        bool post = false;
        {
            std::lock_guard lock{mutex_};
            for (auto& item : items) {
                Slot* slot = slot_of(item);
                if (slot->waiter) {
                    woken_.push_back(take(*slot));
                } else {
                    slot->raised = true;
                }
            }
            post = schedule();
        }
        if (post) post_run();
    }

    // Starts a wait on the slot; it ends at the next wake, or at once if the slot was raised.
    void wait(Slot& slot, Waiter* waiter) {
        bool post = false;
        {
            std::lock_guard lock{mutex_};
            if (shut_down_) {
                post = false;
            } else if (slot.raised) {
                slot.raised = false;
                woken_.push_back(waiter);
                waiter = nullptr;
                post = schedule();
            } else {
                slot.waiter = waiter;
                slot.next = pending_;
                if (pending_) pending_->prev = &slot;
                pending_ = &slot;
                waiter = nullptr;
            }
        }
        if (waiter) waiter->destroy(); // the loop is gone
        if (post) post_run();
    }

    // Ends the slot's pending wait, if any, with operation_aborted. A wait a wake has
    // already ended is not affected.
    void cancel(Slot& slot) {
        Waiter* waiter = nullptr;
        {
            std::lock_guard lock{mutex_};
            if (slot.waiter) waiter = take(slot);
        }
        if (waiter) waiter->complete(net::error::operation_aborted, nullptr);
    }

private:
    // Unlinks the slot's pending wait and hands it over.
    Waiter* take(Slot& slot) {
        Waiter* waiter = std::exchange(slot.waiter, nullptr);
        if (slot.prev) {
            slot.prev->next = slot.next;
        } else {
            pending_ = slot.next;
        }
        if (slot.next) slot.next->prev = slot.prev;
        slot.prev = slot.next = nullptr;
        return waiter;
    }

    // True when the caller must post the handler that runs the ended waits.
    bool schedule() {
        if (posted_ || woken_.empty()) return false;
        posted_ = true;
        return true;
    }

    void post_run() {
        net::post(executor_, [this] { run(); });
    }

    void run() {
        std::vector<Waiter*> batch;
        {
            std::lock_guard lock{mutex_};
            batch.swap(woken_);
            posted_ = false;
        }
        std::size_t done = 0;
        try {
            while (done < batch.size()) batch[done++]->complete({}, &executor_);
        } catch (...) {
            // A handler that throws loses its own session, not the waits after it.
            requeue(batch, done);
            throw;
        }
        // The batch's room serves the next wake.
        batch.clear();
        std::lock_guard lock{mutex_};
        if (woken_.empty() && woken_.capacity() < batch.capacity()) woken_.swap(batch);
    }

    void requeue(const std::vector<Waiter*>& batch, std::size_t from) {
        bool post = false;
        {
            std::lock_guard lock{mutex_};
            woken_.insert(woken_.begin(), batch.begin() + static_cast<std::ptrdiff_t>(from),
                          batch.end());
            post = schedule();
        }
        if (post) post_run();
    }

    // A pending wait holds the session or coroutine that holds the subscriber: only the
    // loop's shutdown can break that circle for waits that never end.
    void shutdown() override {
        std::vector<Waiter*> all;
        {
            std::lock_guard lock{mutex_};
            shut_down_ = true;
            while (pending_) all.push_back(take(*pending_));
            all.insert(all.end(), woken_.begin(), woken_.end());
            woken_.clear();
        }
        for (auto* waiter : all) waiter->destroy();
    }

    std::mutex mutex_;
    net::any_io_executor executor_;
    Slot* pending_ = nullptr;     // the pending waits, linked through their slots
    std::vector<Waiter*> woken_;  // ended by a wake, to run in the loop's handler
    bool posted_ = false;         // the handler that runs woken_ is on its way
    bool shut_down_ = false;
};

namespace detail {

template <class Handler> class WaiterFor final : public WakeQueue::Waiter {
    using Executor = net::associated_executor_t<Handler, net::any_io_executor>;
    using Alloc = net::recycling_allocator<WaiterFor>;

public:
    // Allocated from the thread's recycled blocks: a session's next wait reuses the one its
    // last wait freed just before running it.
    static WaiterFor* make(Handler handler, const net::any_io_executor& fallback) {
        Alloc alloc;
        WaiterFor* p = alloc.allocate(1);
        try {
            return std::construct_at(p, std::move(handler), fallback);
        } catch (...) {
            alloc.deallocate(p, 1);
            throw;
        }
    }

    WaiterFor(Handler h, const net::any_io_executor& fallback)
        : handler_(std::move(h)),
          work_(net::make_work_guard(net::get_associated_executor(handler_, fallback))) {}

    void complete(boost::system::error_code ec, const net::any_io_executor* here) override {
        Handler handler = std::move(handler_);
        auto work = std::move(work_);
        free();
        auto ex = work.get_executor();
        if constexpr (std::is_same_v<Executor, net::any_io_executor>) {
            if (here && ex == *here) {
                work.reset();
                std::move(handler)(ec);
                return;
            }
        }
        net::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }

    void destroy() override { free(); }

private:
    void free() {
        Alloc alloc;
        std::destroy_at(this);
        alloc.deallocate(this, 1);
    }

    Handler handler_;
    net::executor_work_guard<Executor> work_;
};

} // namespace detail

// Bounded multi-subscriber broadcast with lag reporting. Sending never blocks; it fails when
// nobody subscribes. A subscriber more than `capacity` messages behind is told how many it
// missed, then goes on from the oldest one still kept. Messages every subscriber has taken
// are not kept. A receiver lives on its loop, and must not outlive it.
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
            std::lock_guard lock{core_->mutex};
            if (--core_->senders == 0) core_->wake_all();
        }

        // Fails with SendError::closed when there is no subscriber at this moment; the value
        // is then left untouched.
        std::optional<SendError> send(T&& value) const {
            std::lock_guard lock{core_->mutex};
            if (core_->groups.empty()) return SendError::closed;
            core_->ring.push_back(std::move(value));
            ++core_->next_seq;
            // Messages every subscriber has taken go too, so memory follows the slowest.
            std::uint64_t taken = core_->next_seq;
            for (auto& group : core_->groups)
                for (auto* sub : group.members) taken = std::min(taken, sub->next_seq);
            while (core_->ring.size() > core_->capacity ||
                   (!core_->ring.empty() && core_->head_seq < taken)) {
                core_->ring.pop_front();
                ++core_->head_seq;
            }
            core_->wake_all();
            return std::nullopt;
        }

        std::optional<SendError> send(const T& value) const { return send(T{value}); }

        Receiver subscribe(net::any_io_executor ex) const { return Receiver{core_, std::move(ex)}; }

        std::size_t receiver_count() const {
            std::lock_guard lock{core_->mutex};
            std::size_t n = 0;
            for (auto& group : core_->groups) n += group.members.size();
            return n;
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

        // The receiver replaced leaves the channel, as if destroyed.
        Receiver& operator=(Receiver&& other) noexcept {
            Receiver old{std::move(*this)};
            core_ = std::move(other.core_);
            sub_ = std::move(other.sub_);
            return *this;
        }

        // A pending wait ends with operation_aborted.
        ~Receiver() {
            if (!core_) return;
            {
                std::lock_guard lock{core_->mutex};
                core_->leave(sub_.get());
            }
            sub_->queue->cancel(sub_->slot);
        }

        // The next message, the count missed, or Closed once no sender is left.
        net::awaitable<Item> recv() {
            for (;;) {
                if (auto item = try_recv()) co_return std::move(*item);
                auto [ec] = co_await async_wait(net::as_tuple(net::use_awaitable));
                if (ec) co_return Closed{};
            }
        }

        // Completes once there may be something to take: a message, a lag or the end. For
        // one wait at a time; cancel_wait() ends it with operation_aborted. Raised twice
        // before the wait, it ends once: waiters always look again.
        template <class Token> auto async_wait(Token&& token) {
            return net::async_initiate<Token, void(boost::system::error_code)>(
                [sub = sub_](auto handler) {
                    auto slot = net::get_associated_cancellation_slot(handler);
                    if (slot.is_connected()) {
                        slot.assign([weak = std::weak_ptr(sub)](net::cancellation_type) {
                            if (auto s = weak.lock()) s->queue->cancel(s->slot);
                        });
                    }
                    using Waiter = detail::WaiterFor<decltype(handler)>;
                    sub->queue->wait(sub->slot, Waiter::make(std::move(handler), sub->ex));
                },
                token);
        }

        void cancel_wait() { sub_->queue->cancel(sub_->slot); }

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
            : core_(std::move(core)),
              sub_(std::make_shared<typename Core::Subscriber>(std::move(ex))) {
            std::lock_guard lock{core_->mutex};
            sub_->next_seq = core_->next_seq;
            core_->join(sub_.get());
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
            explicit Subscriber(net::any_io_executor e)
                : ex(std::move(e)), queue(&WakeQueue::of(ex)) {}

            net::any_io_executor ex;
            WakeQueue* queue;
            WakeQueue::Slot slot;       // guarded by the queue's mutex
            std::uint64_t next_seq = 0; // guarded by Core::mutex
        };

        // The subscribers on one loop, woken together.
        struct Group {
            WakeQueue* queue;
            std::vector<Subscriber*> members;
        };

        // All below guarded by mutex; a send wakes each group's loop under it.
        void join(Subscriber* sub) {
            for (auto& group : groups)
                if (group.queue == sub->queue) return group.members.push_back(sub);
            groups.push_back(Group{sub->queue, {sub}});
        }

        void leave(Subscriber* sub) {
            for (auto it = groups.begin(); it != groups.end(); ++it) {
                if (it->queue != sub->queue) continue;
                std::erase(it->members, sub);
                if (it->members.empty()) groups.erase(it);
                return;
            }
        }

        void wake_all() {
            for (auto& group : groups)
                group.queue->wake(group.members, [](Subscriber* s) { return &s->slot; });
        }

        mutable std::mutex mutex;
        std::size_t capacity = 16;
        std::deque<T> ring;
        std::uint64_t head_seq = 0; // sequence number of ring.front()
        std::uint64_t next_seq = 0; // sequence number of the next message sent
        std::size_t senders = 0;
        std::vector<Group> groups;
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
