// One-shot stop event: set once, never reset; every wait returns at once after it is set.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace fg {

class StopSignal {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool IsSet() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  // Waits until the signal is set or `deadline` passes. Returns true if it is set.
  template <class Clock, class Dur>
  bool WaitUntil(std::chrono::time_point<Clock, Dur> deadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace fg
