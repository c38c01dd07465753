// A record behind its own mutex.
#pragma once

#include <mutex>
#include <utility>

namespace quibel {

// Reached only through a short plain lambda, so no lock is held across a suspension.
template <class T> class Guarded {
public:
    Guarded() = default;

    explicit Guarded(T value) : value_(std::move(value)) {}

    template <class F> auto with(F&& f) {
        std::lock_guard lock{mutex_};
        return std::forward<F>(f)(value_);
    }

private:
    std::mutex mutex_;
    T value_{};
};

} // namespace quibel
