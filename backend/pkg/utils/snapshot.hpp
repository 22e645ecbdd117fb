#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace utils {

// An immutable value shared by one writer and many readers. A reader takes a
// reference and keeps a consistent value as long as it holds it; a new value
// replaces the old in one step. The lock covers only the copy or swap of the
// reference: libstdc++ 12's std::atomic<std::shared_ptr> releases its internal
// lock with relaxed order in load(), a data race that ThreadSanitizer reports.
template <class T>
class Snapshot {
 public:
  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mutex_);
    return current_;
  }

  // The replaced value is released after the lock, by whoever held it last.
  void store(std::shared_ptr<const T> next) {
    std::lock_guard lock(mutex_);
    current_.swap(next);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> current_;
};

}  // namespace utils
