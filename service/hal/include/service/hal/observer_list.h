// ObserverList: the ordered list of borrowed observer pointers that the HAL
// interface layer notifies.
//
// Observers are kept in the order in which they were added and walked in that
// order with ObserverList<T>::Iterator:
//
//   if (!list.empty()) {
//     ObserverList<T>::Iterator it(&list);
//     while (T* observer = it.GetNext()) observer->SomethingHappened();
//   }
//
// An observer may add or remove observers, start a nested walk over the same
// or another list, or destroy the list's owner from inside the notification
// that a walk is delivering:
//  - the list knows the walks that run over it and on which thread. An
//    observer removed by a thread that is itself inside a walk of this list
//    (from inside a notification, or a nested walk) is set to null, so that
//    the walks keep their place, and is not returned by any walk any more;
//    the null is compacted away once that thread's walks that began before
//    the removal have ended (walks on other threads move their positions
//    instead, as below). A removal by a thread with no walk of this list
//    running (walks of other lists do not count) erases the entry at once and
//    moves the positions of the walks running on other threads with the
//    entries, so a walk held open by a slow observer never makes the list grow;
//  - an observer added during a walk is appended and is reached by every
//    running walk (notify-all: the only mode);
//  - a walk whose list was destroyed stops at its next GetNext and ends
//    without touching the list.
// Storage is thus bounded by the observers present plus those removed from
// inside walks that still run.
// The list never owns its observers.
//
// Thread model. The owners change the list on one thread (the test thread)
// while walks run on others (the HAL's callback threads), and walks of one
// list on different threads may run at the same time. One std::mutex per
// list guards its entries and its running walks; it is held for each single
// step (AddObserver, RemoveObserver, the emptiness and size tests, beginning
// a walk, one GetNext, ending a walk) and never while an observer is called,
// so an observer may call back into the list, on any thread. A step that
// meets another in progress blocks on the mutex for that one step; nothing
// spins. What a walk refers to is held by shared_ptr, so the list may be
// destroyed on one thread while another thread walks it: that walk ends at
// its next step.
// RemoveObserver does not wait for a walk on another thread that already
// returned the observer: that walk may still be calling it. Owners that need
// more (for example "no call after clean-up") provide it with their own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/logging.h"
#include "platform/mutex.h"

namespace bluetooth {
namespace hal {

template <typename ObserverType>
class ObserverList {
  struct State;

 public:
  // One walk over a list. Constructing it begins the walk, destroying it ends
  // the walk.
  class Iterator {
   public:
    explicit Iterator(ObserverList* list) : state_(list->state_) {
      platform::MutexLock lock(state_->mutex);
      state_->BeginWalk(this);
    }

    Iterator(const Iterator&) = delete;
    Iterator& operator=(const Iterator&) = delete;

    ~Iterator() {
      platform::MutexLock lock(state_->mutex);
      state_->EndWalk(this);
    }

    // The next observer of the walk, or null when the walk is over (also when
    // the list was destroyed meanwhile). Every call re-reads the list, so it
    // sees every change made since the previous one.
    ObserverType* GetNext() {
      platform::MutexLock lock(state_->mutex);
      if (!state_->alive) return nullptr;
      while (index_ < state_->entries.size()) {
        ObserverType* observer = state_->entries[index_++].observer;
        if (observer != nullptr) return observer;
      }
      return nullptr;
    }

   private:
    friend struct State;

    // Keeps what the walk refers to alive, the list's destruction included.
    const std::shared_ptr<State> state_;
    // All guarded by state_->mutex; moved by compaction.
    size_t index_ = 0;          // next entry to look at
    uint64_t began_ = 0;        // State::walks_begun when this walk began
    std::thread::id thread_;    // the thread that runs the walk
    Iterator* prev_ = nullptr;  // running walks, oldest first
    Iterator* next_ = nullptr;
  };

  ObserverList() : state_(std::make_shared<State>()) {}

  ObserverList(const ObserverList&) = delete;
  ObserverList& operator=(const ObserverList&) = delete;

  // Ends every running walk (each stops at its next GetNext) and releases the
  // entries; the observers are not touched.
  ~ObserverList() {
    platform::MutexLock lock(state_->mutex);
    state_->alive = false;
    std::vector<Entry>().swap(state_->entries);
  }

  // Appends `obs`. Fatal if it is null or already in the list. Allowed
  // during a walk, also from inside a notification.
  void AddObserver(ObserverType* obs) {
    CHECK(obs);
    platform::MutexLock lock(state_->mutex);
    if (state_->Find(obs) != kNotFound) {
      CHECK(false) << "Observers can only be added once!";
      return;
    }
    state_->entries.push_back(Entry{obs, 0, std::thread::id()});
  }

  // Removes `obs`: set to null until the walks that need it have ended when
  // the calling thread runs a walk of this list, else erased at once (walks
  // on other threads keep their place). Fatal if it is null; an observer
  // that is not in the list is ignored.
  void RemoveObserver(ObserverType* obs) {
    CHECK(obs);
    platform::MutexLock lock(state_->mutex);
    const size_t index = state_->Find(obs);
    if (index == kNotFound) return;
    const std::thread::id self = std::this_thread::get_id();
    if (state_->WalkRunsOn(self)) {
      state_->entries[index] = Entry{nullptr, state_->walks_begun, self};
    } else {
      state_->Erase(index);
    }
  }

  // Whether the list has no entries at all; null entries of removed
  // observers count as entries until they are compacted.
  bool empty() const {
    platform::MutexLock lock(state_->mutex);
    return state_->entries.empty();
  }
  bool might_have_observers() const { return !empty(); }

  // Whether `obs` is in the list.
  bool HasObserver(const ObserverType* obs) const {
    if (obs == nullptr) return false;
    platform::MutexLock lock(state_->mutex);
    return state_->Find(obs) != kNotFound;
  }

  // Number of entries, null entries included.
  size_t size() const {
    platform::MutexLock lock(state_->mutex);
    return state_->entries.size();
  }

 private:
  static constexpr size_t kNotFound = std::numeric_limits<size_t>::max();

  struct Entry {
    ObserverType* observer;  // null once removed during a walk
    // For a null: State::walks_begun at the removal, and the thread that
    // removed it. Only that thread's walks that began before the removal
    // need the null.
    uint64_t removed_at;
    std::thread::id removed_by;
  };

  // What the list and its walks share; outlives the list while walks run.
  struct State {
    platform::Mutex mutex;
    bool alive GUARDED_BY(mutex) = true;  // false once the list was destroyed
    std::vector<Entry> entries GUARDED_BY(mutex);
    uint64_t walks_begun GUARDED_BY(mutex) =
        0;  // walks ever begun over this list
    Iterator* oldest GUARDED_BY(mutex) =
        nullptr;  // running walks, in the order they began
    Iterator* newest GUARDED_BY(mutex) = nullptr;

    size_t Find(const ObserverType* obs) const REQUIRES(mutex) {
      for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].observer == obs) return i;
      }
      return kNotFound;
    }

    bool WalkRunsOn(std::thread::id thread) const REQUIRES(mutex) {
      for (const Iterator* w = oldest; w != nullptr; w = w->next_) {
        if (w->thread_ == thread) return true;
      }
      return false;
    }

    void BeginWalk(Iterator* walk) REQUIRES(mutex) {
      walk->began_ = ++walks_begun;
      walk->thread_ = std::this_thread::get_id();
      walk->prev_ = newest;
      (newest != nullptr ? newest->next_ : oldest) = walk;
      newest = walk;
    }

    void EndWalk(Iterator* walk) REQUIRES(mutex) {
      (walk->prev_ != nullptr ? walk->prev_->next_ : oldest) = walk->next_;
      (walk->next_ != nullptr ? walk->next_->prev_ : newest) = walk->prev_;
      if (alive) Compact();
    }

    // Erases entry `index`; running walks past it move back by one, so each
    // keeps its place.
    void Erase(size_t index) REQUIRES(mutex) {
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
      for (Iterator* w = oldest; w != nullptr; w = w->next_) {
        if (w->index_ > index) --w->index_;
      }
    }

    // Whether a walk that needs the null `entry` still runs.
    bool Needed(const Entry& entry) const REQUIRES(mutex) {
      for (const Iterator* w = oldest; w != nullptr; w = w->next_) {
        if (w->thread_ == entry.removed_by && w->began_ <= entry.removed_at) {
          return true;
        }
      }
      return false;
    }

    // Erases every null that no running walk needs.
    void Compact() REQUIRES(mutex) {
      for (size_t i = entries.size(); i-- > 0;) {
        if (entries[i].observer == nullptr && !Needed(entries[i])) Erase(i);
      }
    }
  };

  const std::shared_ptr<State> state_;
};

// The owners' notification idiom: when the list has entries, one walk that
// calls `notify` on every observer it returns, in registration order. A list
// without entries begins no walk.
template <typename ObserverType, typename Notify>
inline void ForEachObserver(ObserverList<ObserverType>& list, Notify&& notify) {
  if (list.empty()) return;
  typename ObserverList<ObserverType>::Iterator it(&list);
  while (ObserverType* observer = it.GetNext()) notify(observer);
}

}  // namespace hal
}  // namespace bluetooth
