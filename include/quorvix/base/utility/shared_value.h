#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace quorvix {

// A value its owner replaces while any thread reads it: a reader takes a share
// of the value of that moment, which no later replacement changes or frees
// under it. The mutex is held only to copy or swap the pointer; the value
// replaced is let go outside it. Part of the library's implementation (the
// camera's tool map and device link), not of its interface.
template <typename T>
class SharedValue {
public:
    explicit SharedValue(std::shared_ptr<T> value = nullptr) : value_(std::move(value)) {}
    SharedValue(const SharedValue&) = delete;
    SharedValue& operator=(const SharedValue&) = delete;

    std::shared_ptr<T> get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }

    void set(std::shared_ptr<T> value) {
        update([&](const std::shared_ptr<T>&) { return std::move(value); });
    }

    // Replaces the value with next(value of that moment); writers take turns.
    template <typename Next>
    void update(Next&& next) {
        std::shared_ptr<T> replaced;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::shared_ptr<T> value = next(value_);
            replaced = std::exchange(value_, std::move(value));
        }
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

}  // namespace quorvix
