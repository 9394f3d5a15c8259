// Joining threads that may still be inside a caller's callback.
//
// A thread that an owner stops while the thread is inside a callback cannot
// be joined at once: the callback may wait for a lock that the owner's
// caller holds. The owner hands it to a Reaper with the thread's ThreadEnd
// and what the thread still uses; the Reaper joins it once the thread has
// signalled its end, and at destruction (process exit) waits on the ends up
// to a grace, then lets the rest go with what they use, never freed.
//
// Thread model: any thread may call any member; the retired thread itself
// only calls ThreadEnd::Signal. No lock is held while joining.
#pragma once

#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/mutex.h"

namespace platform {

// The end of one thread's work, signalled by that thread.
class ThreadEnd {
 public:
  // The thread's work is over: from now on it touches only what the Reaper
  // keeps for it and returns soon, so a join is short. Signalling again
  // does nothing.
  void Signal() {
    MutexLock lock(mutex_);
    ended_ = true;
    changed_.NotifyAll();
  }

  bool Ended() {
    MutexLock lock(mutex_);
    return ended_;
  }

  // Blocks until Signal or `deadline`; returns whether the thread ended.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    MutexLock lock(mutex_);
    return changed_.WaitUntil(mutex_, deadline,
                              [this]() REQUIRES(mutex_) { return ended_; });
  }

 private:
  Mutex mutex_;
  CondVar changed_;
  bool ended_ GUARDED_BY(mutex_) = false;
};

class Reaper {
 public:
  // `grace`: how long destruction waits for threads that have not ended.
  explicit Reaper(std::chrono::milliseconds grace) : grace_(grace) {}
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Takes `thread`, to be joined after `end` is signalled; `keep` (what the
  // thread uses) is released only after the join.
  void Add(std::thread thread, std::shared_ptr<ThreadEnd> end,
           std::shared_ptr<void> keep) {
    MutexLock lock(mutex_);
    retired_.push_back(
        Retired{std::move(thread), std::move(end), std::move(keep)});
  }

  // Joins the threads that have ended; never waits for one that has not.
  // Returns how many are left.
  size_t Reap() {
    std::vector<Retired> ended;
    size_t left = 0;
    {
      MutexLock lock(mutex_);
      for (auto it = retired_.begin(); it != retired_.end();) {
        if (it->end->Ended()) {
          ended.push_back(std::move(*it));
          it = retired_.erase(it);
        } else {
          ++left;
          ++it;
        }
      }
    }
    for (auto& r : ended) r.thread.join();
    return left;
  }

  // At process exit the callbacks that held a thread have returned or soon
  // do (nothing holds the caller's locks any more): each thread is waited
  // for until the grace runs out, and one still running then is let go
  // with what it uses, for it may still use it.
  ~Reaper() {
    const auto deadline = std::chrono::steady_clock::now() + grace_;
    std::vector<Retired> all;
    {
      MutexLock lock(mutex_);
      all.swap(retired_);
    }
    static auto* let_go = new std::vector<std::shared_ptr<void>>();
    for (auto& r : all) {
      if (r.end->WaitUntil(deadline)) {
        r.thread.join();
      } else {
        r.thread.detach();
        let_go->push_back(std::move(r.keep));
      }
    }
  }

 private:
  struct Retired {
    std::thread thread;
    std::shared_ptr<ThreadEnd> end;
    std::shared_ptr<void> keep;
  };

  const std::chrono::milliseconds grace_;
  Mutex mutex_;
  std::vector<Retired> retired_ GUARDED_BY(mutex_);
};

}  // namespace platform
