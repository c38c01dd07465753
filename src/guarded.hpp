#pragma once

#include <mutex>
#include <utility>

namespace quibel {

// A record behind its own mutex, reached only through a short plain lambda.
// Lock order: ProxyState before APP_HANDLE; ServerStatus is never held while taking another.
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
