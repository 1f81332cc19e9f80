#pragma once

// A bounded queue between two threads whose waits end on a stop request, so
// that neither side can be left waiting at shutdown.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace kor::emobility::evse {

template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

    // Waits while the queue is full. False when stop was requested first.
    bool Push(T value, std::stop_token stop) {
        std::unique_lock lock(mutex_);
        if (!notFull_.wait(lock, stop, [&] { return items_.size() < capacity_; })) return false;
        items_.push_back(std::move(value));
        return true;
    }

    // The oldest value, without waiting.
    std::optional<T> TryPop() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return v;
    }

    std::size_t Size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable_any notFull_;
    std::deque<T> items_;
};

// EVSE ids where a new charging process began, from the EVSE-message thread
// to the control thread.
using NewChargingQueue = BoundedQueue<std::string>;
inline constexpr std::size_t kNewChargingQueueCapacity = 10;

}  // namespace kor::emobility::evse
