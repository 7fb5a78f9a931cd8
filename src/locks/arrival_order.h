// Work asked for in some order and done one piece at a time in that order, each piece on a
// thread of its own: a place is taken where the work is asked for, and the thread that does it
// waits until every place taken before has been left.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <set>

#include "locks/thread_safety.h"

namespace tavilon {

class ArrivalOrder {
 public:
  // The order of these calls is the order of the work.
  uint64_t take_place() {
    MutexLock lock(mutex_);
    return next_place_++;
  }
  // Until every place taken before `place` has been left.
  void wait_turn(uint64_t place) {
    UniqueLock lock(mutex_);
    if (first_held_ == place) return;
    ++waiting_;
    while (first_held_ != place) cv_.wait(lock.get());
    --waiting_;
  }
  // Its work is done, or will never be: the places after it may go.
  void leave(uint64_t place) {
    {
      MutexLock lock(mutex_);
      left_.insert(place);
      while (left_.erase(first_held_) > 0) ++first_held_;
    }
    cv_.notify_all();
  }
  // Threads waiting for their turn; for tests that must know one waits.
  uint64_t waiting() {
    MutexLock lock(mutex_);
    return waiting_;
  }

 private:
  Mutex mutex_;  // taken alone, for one step
  std::condition_variable cv_;
  uint64_t next_place_ TV_GUARDED_BY(mutex_) = 0;
  uint64_t first_held_ TV_GUARDED_BY(mutex_) = 0;  // the first place not left yet
  std::set<uint64_t> left_ TV_GUARDED_BY(mutex_);  // left early, behind first_held_
  uint64_t waiting_ TV_GUARDED_BY(mutex_) = 0;
};

// One place in an ArrivalOrder, left when it is destroyed: once its work is done, or when the
// work will never run.
class ArrivalPlace {
 public:
  explicit ArrivalPlace(ArrivalOrder& order) : order_(order), place_(order.take_place()) {}
  ~ArrivalPlace() { order_.leave(place_); }
  ArrivalPlace(const ArrivalPlace&) = delete;
  ArrivalPlace& operator=(const ArrivalPlace&) = delete;

  void wait_turn() { order_.wait_turn(place_); }

 private:
  ArrivalOrder& order_;
  const uint64_t place_;
};

}  // namespace tavilon
