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
// list, or destroy the list's owner from inside the notification that a walk
// is delivering:
//  - an observer removed during a walk is not returned by it any more; its
//    entry is set to null so that running walks keep their place, and the
//    nulls are compacted away when the outermost walk ends;
//  - an observer added during a walk is appended and, in notify-all mode, is
//    reached by every running walk;
//  - a walk whose list was destroyed stops at its next GetNext and ends
//    without touching the list.
// The list never owns its observers.
//
// Thread model. The owners call AddObserver and RemoveObserver on one thread
// (the test thread) while walks run on others (the HAL's callback threads),
// and walks on different threads may run at the same time. The list is safe
// for that without any lock held while an observer is called, and a walk
// writes no memory that another thread writes, so walks on many threads do
// not slow each other down:
//  - Storage never moves under a walker: entries live in fixed-size chunks
//    linked together and freed only with the list; entries and the length
//    are atomics, and an added entry is written before the new length is
//    published.
//  - AddObserver, RemoveObserver and compaction serialise among themselves on
//    a mutex, which no walk holds while it calls observers.
//  - Every thread that walks has a walk record of its own holding its walk
//    depth (over all lists). Entries move (erase, compaction) only when no
//    other thread's record shows a walk: the mover raises the list's "moving"
//    flag and then reads every record; a walk raises its record's depth and
//    then waits while the flag is up. Between the two steps the mover makes
//    every running thread of the process pass a full memory barrier (Linux
//    membarrier), so the walk needs none; where the kernel lacks that, both
//    sides use sequentially consistent operations. Either way one of the two
//    always sees the other, so no walk ever sees entries move.
//    When another thread walks, a removal only nulls its entry, and the nulls
//    are compacted later, by the next mutation or the next walk that ends
//    with no other walk about.
//  - The weak reference of a walk is kept on the walking thread: the running
//    walks of a thread form a stack, and a list destroyed on that thread
//    marks its walks there as ended. A walk therefore writes only its own
//    thread's record, takes no barrier where membarrier exists, and
//    allocates nothing.
// A thread that is itself walking (any list) nulls rather than erases; the
// result of every walk is the same as if it had erased.
// RemoveObserver does not wait for a walk on another thread that already
// read the observer's entry: that walk may still call it once. Owners that
// need more (for example "no call after clean-up") provide it with their own
// lock. Destroying the list is allowed on the notifying thread from inside a
// notification; destroying it on one thread while a walk runs on another is
// not (the owners destroy their lists only under their lock held
// exclusively, which excludes every walk).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/logging.h"
#include "service/hal/thread_record.h"

namespace bluetooth {
namespace hal {
namespace observer_list_internal {

using thread_record::Record;

// Whether a thread other than the one owning `self` is inside a walk. Call
// after thread_record::RaiseFlag on the list's "moving" flag. `self` may be
// null (a thread that never walked).
bool OtherThreadWalking(const Record* self);

// What a list knows of a walk: its list (null once the list was destroyed)
// and the walk below it on the same thread.
class IteratorBase {
 protected:
  explicit IteratorBase(const void* list) : list_(list) {}
  const void* list_;
  IteratorBase* below_ = nullptr;
  friend void EndWalksOf(const void* list);
  friend Record* BeginWalk(IteratorBase* walk,
                           const std::atomic<bool>& moving);
  friend uint32_t EndWalk(Record* record, IteratorBase* walk);
};

// Raises this thread's depth and pushes `walk`; waits while entries of the
// list are being moved. Returns this thread's record.
inline Record* BeginWalk(IteratorBase* walk, const std::atomic<bool>& moving) {
  Record* record = thread_record::ThisThreadRecord();
  const uint32_t depth = record->walk_depth.load(std::memory_order_relaxed);
  // Either the mover sees this depth, or this walk sees the flag up.
  thread_record::PublishCount(record->walk_depth, depth + 1);
  while (thread_record::ReadFlag(moving)) std::this_thread::yield();
  walk->below_ = static_cast<IteratorBase*>(record->walks);
  record->walks = walk;
  return record;
}

// Pops `walk` and lowers this thread's depth; returns the new depth.
inline uint32_t EndWalk(Record* record, IteratorBase* walk) {
  record->walks = walk->below_;
  const uint32_t depth =
      record->walk_depth.load(std::memory_order_relaxed) - 1;
  record->walk_depth.store(depth, std::memory_order_release);
  return depth;
}

// Marks every walk of this thread over `list` as ended (its list is gone).
void EndWalksOf(const void* list);

}  // namespace observer_list_internal

template <typename ObserverType>
class ObserverList {
  struct Chunk;  // defined below; named here for Iterator

 public:
  enum NotificationType {
    // A walk also reaches observers appended after it began.
    NOTIFY_ALL,
    // A walk reaches only the entries that existed when it began.
    NOTIFY_EXISTING_ONLY,
  };

  // One walk over a list. Constructing it begins the walk, destroying it ends
  // the walk. Use it on one thread only.
  class Iterator : public observer_list_internal::IteratorBase {
   public:
    explicit Iterator(ObserverList* list)
        : IteratorBase(list),
          index_(0),
          max_index_(std::numeric_limits<size_t>::max()),
          chunk_(&list->first_chunk_) {
      record_ = observer_list_internal::BeginWalk(this, list->moving_);
      if (list->type_ == NOTIFY_EXISTING_ONLY) {
        max_index_ = list->size_.load(std::memory_order_acquire);
      }
    }

    Iterator(const Iterator&) = delete;
    Iterator& operator=(const Iterator&) = delete;

    ~Iterator() {
      const uint32_t depth = observer_list_internal::EndWalk(record_, this);
      auto* list = static_cast<ObserverList*>(const_cast<void*>(list_));
      if (depth == 0 && list != nullptr &&
          list->has_nulls_.load(std::memory_order_relaxed)) {
        list->CompactAfterWalks();
      }
    }

    // The next observer of the walk, or null when the walk is over (also when
    // the list was destroyed meanwhile). Every call re-reads the list, so it
    // sees every change made since the previous one.
    ObserverType* GetNext() {
      auto* list = static_cast<const ObserverList*>(list_);
      if (list == nullptr) return nullptr;
      const size_t size = list->size_.load(std::memory_order_acquire);
      const size_t end = size < max_index_ ? size : max_index_;
      while (index_ < end) {
        // Entries are visited one after the other, so the walk moves to the
        // next chunk exactly when it reaches a chunk's first entry.
        const size_t offset = index_ % kChunkSize;
        if (offset == 0 && index_ != 0) {
          chunk_ = chunk_->next.load(std::memory_order_acquire);
        }
        ObserverType* observer =
            chunk_->slots[offset].load(std::memory_order_acquire);
        ++index_;
        if (observer != nullptr) return observer;
      }
      return nullptr;
    }

   private:
    observer_list_internal::Record* record_;  // this thread's record
    size_t index_;                                // next entry to look at
    size_t max_index_;                            // the walk's upper bound
    // The chunk of the entry before index_ (the first chunk at the start).
    const typename ObserverList::Chunk* chunk_;
  };

  explicit ObserverList(NotificationType type = NOTIFY_ALL) : type_(type) {}

  ObserverList(const ObserverList&) = delete;
  ObserverList& operator=(const ObserverList&) = delete;

  // Ends every running walk of this thread over the list and releases the
  // storage; the observers are not touched.
  ~ObserverList() {
    observer_list_internal::EndWalksOf(this);
    Chunk* chunk = first_chunk_.next.load(std::memory_order_relaxed);
    while (chunk != nullptr) {
      Chunk* next = chunk->next.load(std::memory_order_relaxed);
      delete chunk;
      chunk = next;
    }
  }

  // Appends `obs`. Fatal if it is null or already in the list. Allowed
  // during a walk, also from inside a notification.
  void AddObserver(ObserverType* obs) {
    CHECK(obs);
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t size = size_.load(std::memory_order_relaxed);
    if (Find(obs, size) != kNotFound) {
      CHECK(false) << "Observers can only be added once!";
      return;
    }
    Slot(size, /*grow=*/true)->store(obs, std::memory_order_release);
    size_.store(size + 1, std::memory_order_release);
  }

  // Removes `obs`: erased at once when no walk runs, else its entry is set to
  // null until the outermost walk ends. Fatal if it is null; an observer
  // that is not in the list is ignored.
  void RemoveObserver(ObserverType* obs) {
    CHECK(obs);
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t size = size_.load(std::memory_order_relaxed);
    const size_t index = Find(obs, size);
    if (index == kNotFound) return;
    if (BeginMoving()) {
      EraseLocked(index, size);
      if (has_nulls_.load(std::memory_order_relaxed)) CompactLocked();
      EndMoving();
      return;
    }
    Slot(index, /*grow=*/false)->store(nullptr, std::memory_order_release);
    has_nulls_.store(true, std::memory_order_relaxed);
  }

  // Whether the list has no entries at all; null entries of removed
  // observers count as entries until they are compacted.
  bool empty() const { return size_.load(std::memory_order_acquire) == 0; }
  bool might_have_observers() const { return !empty(); }

  // Whether `obs` is in the list.
  bool HasObserver(const ObserverType* obs) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return obs != nullptr &&
           Find(obs, size_.load(std::memory_order_relaxed)) != kNotFound;
  }

  // Number of entries, null entries included.
  size_t size() const { return size_.load(std::memory_order_acquire); }

 private:
  static constexpr size_t kChunkSize = 8;
  static constexpr size_t kNotFound = std::numeric_limits<size_t>::max();

  struct Chunk {
    std::atomic<ObserverType*> slots[kChunkSize] = {};
    std::atomic<Chunk*> next{nullptr};
  };

  // Raises the "moving" flag when entries may move now: this thread walks
  // nothing and no other thread walks. Returns false (flag down) otherwise.
  // Called with the mutex held.
  bool BeginMoving() {
    const thread_record::Record* self = thread_record::t_record;
    if (self != nullptr &&
        self->walk_depth.load(std::memory_order_relaxed) != 0) {
      return false;
    }
    thread_record::RaiseFlag(moving_);
    if (observer_list_internal::OtherThreadWalking(self)) {
      moving_.store(false, std::memory_order_release);
      return false;
    }
    return true;
  }

  void EndMoving() { moving_.store(false, std::memory_order_release); }

  // The entry at `index`; with `grow`, links a new chunk when `index` is the
  // first entry past the last chunk. Called with the mutex held.
  std::atomic<ObserverType*>* Slot(size_t index, bool grow) {
    Chunk* chunk = &first_chunk_;
    while (index >= kChunkSize) {
      Chunk* next = chunk->next.load(std::memory_order_relaxed);
      if (next == nullptr) {
        if (!grow) return nullptr;
        next = new Chunk;
        chunk->next.store(next, std::memory_order_release);
      }
      chunk = next;
      index -= kChunkSize;
    }
    return &chunk->slots[index];
  }

  size_t Find(const ObserverType* obs, size_t size) const {
    const Chunk* chunk = &first_chunk_;
    for (size_t i = 0; i < size; ++i) {
      if (i != 0 && i % kChunkSize == 0) {
        chunk = chunk->next.load(std::memory_order_relaxed);
      }
      if (chunk->slots[i % kChunkSize].load(std::memory_order_relaxed) == obs) {
        return i;
      }
    }
    return kNotFound;
  }

  // Erases the entry at `index`; later entries move down by one. Called with
  // the mutex held and the "moving" flag up.
  void EraseLocked(size_t index, size_t size) {
    for (size_t i = index; i + 1 < size; ++i) {
      Slot(i, false)->store(Slot(i + 1, false)->load(std::memory_order_relaxed),
                            std::memory_order_relaxed);
    }
    Slot(size - 1, false)->store(nullptr, std::memory_order_relaxed);
    size_.store(size - 1, std::memory_order_release);
  }

  // Removes every null entry, keeping the others in order. Called with the
  // mutex held and the "moving" flag up.
  void CompactLocked() {
    const size_t size = size_.load(std::memory_order_relaxed);
    size_t kept = 0;
    Chunk* read_chunk = &first_chunk_;
    Chunk* write_chunk = &first_chunk_;
    for (size_t i = 0; i < size; ++i) {
      if (i != 0 && i % kChunkSize == 0) {
        read_chunk = read_chunk->next.load(std::memory_order_relaxed);
      }
      ObserverType* observer =
          read_chunk->slots[i % kChunkSize].load(std::memory_order_relaxed);
      if (observer == nullptr) continue;
      if (kept != 0 && kept % kChunkSize == 0) {
        write_chunk = write_chunk->next.load(std::memory_order_relaxed);
      }
      write_chunk->slots[kept % kChunkSize].store(observer,
                                                  std::memory_order_relaxed);
      ++kept;
    }
    for (size_t i = kept; i < size; ++i) {
      Slot(i, false)->store(nullptr, std::memory_order_relaxed);
    }
    size_.store(kept, std::memory_order_release);
    has_nulls_.store(false, std::memory_order_relaxed);
  }

  // Called by a walk that left its thread with no walk running, when
  // removals left nulls: compacts unless another thread walks (that walk, or
  // the next mutation, compacts later).
  void CompactAfterWalks() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!has_nulls_.load(std::memory_order_relaxed)) return;
    if (BeginMoving()) {
      CompactLocked();
      EndMoving();
    }
  }

  const NotificationType type_;
  mutable std::mutex mutex_;  // serialises AddObserver, RemoveObserver and
                              // compaction
  std::atomic<size_t> size_{0};
  std::atomic<bool> has_nulls_{false};
  std::atomic<bool> moving_{false};  // entries are being moved
  Chunk first_chunk_;
};

// The owners' notification idiom: when the list has entries, one walk that
// calls `notify` on every observer it returns, in registration order. A
// list without entries begins no walk. Forced inline: it runs in every HAL
// callback, where a call of its own would add to each dispatch.
template <typename ObserverType, typename Notify>
inline __attribute__((always_inline)) void ForEachObserver(
    ObserverList<ObserverType>& list, Notify&& notify) {
  if (list.empty()) return;
  typename ObserverList<ObserverType>::Iterator it(&list);
  while (ObserverType* observer = it.GetNext()) notify(observer);
}

}  // namespace hal
}  // namespace bluetooth
