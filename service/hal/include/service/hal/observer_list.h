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
//  - the list counts the walks that run over it (its notification depth);
//    an observer removed while a walk of this list runs is set to null, so
//    that running walks keep their place, and is not returned by any walk
//    any more; when the list's outermost walk ends, the nulls are compacted
//    away. Removal while no walk of this list runs (walks of other lists do
//    not count) erases the entry at once;
//  - an observer added during a walk is appended and, in notify-all mode, is
//    reached by every running walk;
//  - a walk whose list was destroyed stops at its next GetNext and ends
//    without touching the list.
// While walks keep overlapping, so that the depth never drops to 0, a null
// whose removal every running walk began after is compacted away when a walk
// ends: the list knows its running walks and moves their positions with the
// entries, so storage stays bounded by the observers present plus those
// removed while a walk still running was already under way.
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
#include <vector>

#include "platform/logging.h"
#include "platform/mutex.h"

namespace bluetooth {
namespace hal {

template <typename ObserverType>
class ObserverList {
  struct State;

 public:
  enum NotificationType {
    // A walk also reaches observers appended after it began.
    NOTIFY_ALL,
    // A walk reaches only the entries that existed when it began.
    NOTIFY_EXISTING_ONLY,
  };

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
      const size_t size = state_->entries.size();
      const size_t end = size < max_index_ ? size : max_index_;
      while (index_ < end) {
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
    size_t index_ = 0;  // next entry to look at
    size_t max_index_ = std::numeric_limits<size_t>::max();  // upper bound
    uint64_t began_ = 0;  // State::walks_begun when this walk began
    Iterator* prev_ = nullptr;  // running walks, oldest first
    Iterator* next_ = nullptr;
  };

  explicit ObserverList(NotificationType type = NOTIFY_ALL)
      : state_(std::make_shared<State>(type)) {}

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
    state_->entries.push_back(Entry{obs, 0});
  }

  // Removes `obs`: erased at once when no walk of this list runs, else its
  // entry is set to null until the walks that need it have ended. Fatal if
  // it is null; an observer that is not in the list is ignored.
  void RemoveObserver(ObserverType* obs) {
    CHECK(obs);
    platform::MutexLock lock(state_->mutex);
    const size_t index = state_->Find(obs);
    if (index == kNotFound) return;
    std::vector<Entry>& entries = state_->entries;
    if (state_->depth == 0) {
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
      return;
    }
    entries[index] = Entry{nullptr, state_->walks_begun};
    ++state_->nulls;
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
    // For a null: State::walks_begun at the removal. Walks that began later
    // never saw the observer and do not need the null.
    uint64_t removed_at;
  };

  // What the list and its walks share; outlives the list while walks run.
  struct State {
    explicit State(NotificationType notification_type)
        : type(notification_type) {}

    platform::Mutex mutex;
    const NotificationType type;
    bool alive GUARDED_BY(mutex) = true;  // false once the list was destroyed
    std::vector<Entry> entries GUARDED_BY(mutex);
    int32_t depth GUARDED_BY(mutex) = 0;         // walks running over this list
    size_t nulls GUARDED_BY(mutex) = 0;          // null entries in `entries`
    uint64_t walks_begun GUARDED_BY(mutex) = 0;  // walks ever begun over this list
    Iterator* oldest GUARDED_BY(mutex) = nullptr;  // running walks, in the order they began
    Iterator* newest GUARDED_BY(mutex) = nullptr;

    size_t Find(const ObserverType* obs) const REQUIRES(mutex) {
      for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].observer == obs) return i;
      }
      return kNotFound;
    }

    void BeginWalk(Iterator* walk) REQUIRES(mutex) {
      walk->began_ = ++walks_begun;
      if (type == NOTIFY_EXISTING_ONLY) walk->max_index_ = entries.size();
      walk->prev_ = newest;
      (newest != nullptr ? newest->next_ : oldest) = walk;
      newest = walk;
      ++depth;
    }

    void EndWalk(Iterator* walk) REQUIRES(mutex) {
      (walk->prev_ != nullptr ? walk->prev_->next_ : oldest) = walk->next_;
      (walk->next_ != nullptr ? walk->next_->prev_ : newest) = walk->prev_;
      --depth;
      if (alive && nulls != 0) Compact();
    }

    // Erases every null that no running walk needs: all of them once the
    // outermost walk has ended, else those removed before the oldest running
    // walk began. Running walks keep their place among the entries left.
    void Compact() REQUIRES(mutex) {
      const uint64_t needed_from = oldest != nullptr
                                       ? oldest->began_
                                       : std::numeric_limits<uint64_t>::max();
      size_t kept = 0;
      for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        if (entry.observer == nullptr && entry.removed_at < needed_from) {
          // Entry `i` is now at `kept`; walks past it move back by one.
          for (Iterator* w = oldest; w != nullptr; w = w->next_) {
            if (w->index_ > kept) --w->index_;
            if (w->max_index_ != std::numeric_limits<size_t>::max() &&
                w->max_index_ > kept) {
              --w->max_index_;
            }
          }
          --nulls;
          continue;
        }
        entries[kept++] = entry;
      }
      entries.resize(kept);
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
