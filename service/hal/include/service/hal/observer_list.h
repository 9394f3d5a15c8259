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
// for that without any lock held while an observer is called:
//  - Storage never moves under a walker: entries live in fixed-size chunks
//    linked together and are never freed before the list is; entries and the
//    length are atomics, and an added entry is written before the new length
//    is published.
//  - AddObserver and RemoveObserver serialise among themselves on a mutex,
//    which no walk holds while it calls observers.
//  - One atomic state word holds the walk depth and a "busy" bit. A walk
//    begins by raising the depth, waiting only while the bit is set. Entries
//    are erased or compacted only by whoever moves the state from depth 0 to
//    the bit (a mutator holding the mutex, or the walk that ends last), so no
//    walk ever sees entries move; while any walk runs, a removal only nulls
//    its entry.
//  - The state word lives in a small control block that serves as the walks'
//    weak reference: the list frees it at once when it is destroyed with no
//    walk running, and otherwise leaves it to the last walk to end. A walk
//    therefore costs two atomic read-modify-writes and no allocation.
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

namespace bluetooth {
namespace hal {

template <typename ObserverType>
class ObserverList {
 public:
  enum NotificationType {
    // A walk also reaches observers appended after it began.
    NOTIFY_ALL,
    // A walk reaches only the entries that existed when it began.
    NOTIFY_EXISTING_ONLY,
  };

  // One walk over a list. Constructing it begins the walk, destroying it ends
  // the walk. Use it on one thread only.
  class Iterator {
   public:
    explicit Iterator(ObserverList* list)
        : control_(list->control_),
          index_(0),
          max_index_(list->type_ == NOTIFY_ALL
                         ? std::numeric_limits<size_t>::max()
                         : 0),
          chunk_(&list->first_chunk_),
          chunk_base_(0) {
      control_->BeginWalk();
      if (list->type_ == NOTIFY_EXISTING_ONLY) {
        max_index_ = list->size_.load(std::memory_order_acquire);
      }
    }

    Iterator(const Iterator&) = delete;
    Iterator& operator=(const Iterator&) = delete;

    ~Iterator() {
      ObserverList* list = control_->EndWalk();
      if (list != nullptr) list->CompactIfIdle();
    }

    // The next observer of the walk, or null when the walk is over (also when
    // the list was destroyed meanwhile). Every call re-reads the list, so it
    // sees every change made since the previous one.
    ObserverType* GetNext() {
      ObserverList* list = control_->list();
      if (list == nullptr) return nullptr;
      const size_t size = list->size_.load(std::memory_order_acquire);
      const size_t end = size < max_index_ ? size : max_index_;
      while (index_ < end) {
        while (index_ - chunk_base_ >= kChunkSize) {
          chunk_ = chunk_->next.load(std::memory_order_acquire);
          chunk_base_ += kChunkSize;
        }
        ObserverType* observer =
            chunk_->slots[index_ - chunk_base_].load(std::memory_order_acquire);
        ++index_;
        if (observer != nullptr) return observer;
      }
      return nullptr;
    }

   private:
    typename ObserverList::ControlBlock* control_;  // the weak reference
    size_t index_;                                  // next entry to look at
    size_t max_index_;                              // the walk's upper bound
    typename ObserverList::Chunk* chunk_;  // chunk holding entry index_
    size_t chunk_base_;                    // index of chunk_'s first entry
  };

  explicit ObserverList(NotificationType type = NOTIFY_ALL)
      : control_(new ControlBlock(this)), type_(type) {}

  ObserverList(const ObserverList&) = delete;
  ObserverList& operator=(const ObserverList&) = delete;

  // Invalidates every running walk and releases the storage; the observers
  // are not touched.
  ~ObserverList() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      control_->Destroy();
    }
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
    if (control_->TryLockIdle()) {
      EraseLocked(index, size);
      control_->UnlockIdle();
      return;
    }
    Slot(index, /*grow=*/false)->store(nullptr, std::memory_order_release);
    has_nulls_.store(true, std::memory_order_seq_cst);
    // The last walk may have ended between the first attempt and the store
    // above without seeing the null: compact here in that case.
    if (control_->TryLockIdle()) {
      CompactLocked();
      control_->UnlockIdle();
    }
  }

  // Whether the list has no entries at all; null entries of removed
  // observers count as entries while a walk runs.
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

  // The walks' weak reference to the list and the list's walk state. Owned
  // by the list until it is destroyed, then by the last running walk.
  class ControlBlock {
   public:
    explicit ControlBlock(ObserverList* list) : list_(list) {}

    // Raises the walk depth, waiting while entries are being moved.
    void BeginWalk() {
      uint32_t state = state_.load(std::memory_order_relaxed);
      for (;;) {
        if ((state & kBusy) != 0) {
          std::this_thread::yield();
          state = state_.load(std::memory_order_relaxed);
          continue;
        }
        if (state_.compare_exchange_weak(state, state + 1,
                                         std::memory_order_seq_cst,
                                         std::memory_order_relaxed)) {
          return;
        }
      }
    }

    // Lowers the walk depth. Returns the list when this was the last walk and
    // the list still exists, else null. Frees this block when the list was
    // destroyed and this was the last walk.
    ObserverList* EndWalk() {
      ObserverList* const list = list_;
      const uint32_t before = state_.fetch_sub(1, std::memory_order_seq_cst);
      if ((before & kDestroyed) != 0) {
        if ((before & kDepthMask) == 1) delete this;
        return nullptr;
      }
      return (before & kDepthMask) == 1 ? list : nullptr;
    }

    // The list, or null once it was destroyed.
    ObserverList* list() const {
      return (state_.load(std::memory_order_acquire) & kDestroyed) != 0
                 ? nullptr
                 : list_;
    }

    // Moves the state from idle (no walk, not busy) to busy. Called with the
    // list's mutex held.
    bool TryLockIdle() {
      uint32_t idle = 0;
      return state_.compare_exchange_strong(
          idle, kBusy, std::memory_order_seq_cst, std::memory_order_relaxed);
    }

    void UnlockIdle() { state_.fetch_and(~kBusy, std::memory_order_release); }

    // Marks the list destroyed; frees this block unless a walk runs.
    void Destroy() {
      const uint32_t before =
          state_.fetch_or(kDestroyed, std::memory_order_acq_rel);
      if ((before & kDepthMask) == 0) delete this;
    }

   private:
    static constexpr uint32_t kBusy = 1u << 30;
    static constexpr uint32_t kDestroyed = 1u << 31;
    static constexpr uint32_t kDepthMask = kBusy - 1;

    std::atomic<uint32_t> state_{0};
    ObserverList* const list_;
  };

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
  // the mutex held and the state busy.
  void EraseLocked(size_t index, size_t size) {
    for (size_t i = index; i + 1 < size; ++i) {
      Slot(i, false)->store(Slot(i + 1, false)->load(std::memory_order_relaxed),
                            std::memory_order_relaxed);
    }
    Slot(size - 1, false)->store(nullptr, std::memory_order_relaxed);
    size_.store(size - 1, std::memory_order_release);
  }

  // Removes every null entry, keeping the others in order. Called with the
  // mutex held and the state busy.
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

  // Called by the walk that ended last: compacts when removals left nulls
  // and no new walk has begun meanwhile (that one compacts when it ends).
  void CompactIfIdle() {
    if (!has_nulls_.load(std::memory_order_seq_cst)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!has_nulls_.load(std::memory_order_relaxed)) return;
    if (control_->TryLockIdle()) {
      CompactLocked();
      control_->UnlockIdle();
    }
  }

  ControlBlock* const control_;
  const NotificationType type_;
  mutable std::mutex mutex_;  // serialises AddObserver, RemoveObserver and
                              // compaction
  std::atomic<size_t> size_{0};
  std::atomic<bool> has_nulls_{false};
  Chunk first_chunk_;
};

}  // namespace hal
}  // namespace bluetooth
