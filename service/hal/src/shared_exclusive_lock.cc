#include "service/hal/shared_exclusive_lock.h"

#include "platform/logging.h"

namespace bluetooth {
namespace hal {

size_t SharedExclusiveLock::FindHolder(std::thread::id id) const {
  for (size_t i = 0; i < holders_.size(); ++i) {
    if (holders_[i].first == id) return i;
  }
  return holders_.size();
}

bool SharedExclusiveLock::WriterMayEnter() const {
  return !writer_active_ && holders_.empty() && readers_admitted_ == 0;
}

void SharedExclusiveLock::lock() {
  const std::thread::id self = std::this_thread::get_id();
  platform::MutexLock guard(mutex_);
  CHECK(FindHolder(self) == holders_.size())
      << "a thread that holds an interface lock shared (a callback or an "
         "observer) asked for it exclusively, which would wait for itself; "
         "Initialize and CleanUp must not be called from a callback";
  CHECK(!writer_active_ || writer_ != self)
      << "a thread asked again for an interface lock it holds exclusively";
  ++writers_waiting_;
  writers_cv_.Wait(mutex_, [this]() REQUIRES(mutex_) { return WriterMayEnter(); });
  --writers_waiting_;
  writer_active_ = true;
  writer_ = self;
}

void SharedExclusiveLock::unlock() {
  platform::MutexLock guard(mutex_);
  writer_active_ = false;
  writer_ = std::thread::id();
  ++releases_;
  // Every reader waiting now goes before the next writer.
  readers_admitted_ += readers_waiting_;
  if (readers_waiting_ > 0) {
    readers_cv_.NotifyAll();
  } else if (writers_waiting_ > 0) {
    writers_cv_.NotifyOne();
  }
}

void SharedExclusiveLock::lock_shared() {
  const std::thread::id self = std::this_thread::get_id();
  platform::MutexLock guard(mutex_);
  const size_t index = FindHolder(self);
  if (index != holders_.size()) {
    ++holders_[index].second;  // nested: goes through
    return;
  }
  if (writer_active_ || writers_waiting_ > 0) {
    CHECK(!writer_active_ || writer_ != self)
        << "a thread that holds an interface lock exclusively asked for it "
           "shared, which would wait for itself; the HAL must not call back "
           "on the thread that is inside its init or cleanup";
    const uint64_t waiting_since = releases_;
    ++readers_waiting_;
    readers_cv_.Wait(mutex_, [&]() REQUIRES(mutex_) { return releases_ != waiting_since; });
    --readers_waiting_;
    --readers_admitted_;
  }
  holders_.emplace_back(self, 1);
}

void SharedExclusiveLock::unlock_shared() {
  const std::thread::id self = std::this_thread::get_id();
  platform::MutexLock guard(mutex_);
  const size_t index = FindHolder(self);
  CHECK(index != holders_.size())
      << "a thread released an interface lock it does not hold shared";
  if (--holders_[index].second != 0) return;
  holders_[index] = holders_.back();
  holders_.pop_back();
  if (writers_waiting_ > 0 && WriterMayEnter()) writers_cv_.NotifyOne();
}

}  // namespace hal
}  // namespace bluetooth
