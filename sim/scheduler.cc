#include "scheduler.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include "platform/mutex.h"
#include "platform/reaper.h"

namespace bt_sim {

using Clock = std::chrono::steady_clock;

struct Scheduler::Lane {
  platform::Mutex mutex;
  platform::CondVar wake;
  // Queued tasks by due time, then by posting order.
  std::map<std::pair<Clock::time_point, uint64_t>, std::pair<Source, Task>>
      tasks GUARDED_BY(mutex);
  uint64_t next_sequence GUARDED_BY(mutex) = 0;
  bool open GUARDED_BY(mutex) = false;
  bool stopped GUARDED_BY(mutex) = false;
};

struct Scheduler::Worker {
  std::shared_ptr<Lane> lane;
  std::thread thread;
  bool busy GUARDED_BY(lane->mutex) = false;  // inside a task
  // Signalled once the scheduler is stopped and the thread is outside a
  // task: it then only has to notice the stop and return, so a join is
  // short.
  std::shared_ptr<platform::ThreadEnd> end =
      std::make_shared<platform::ThreadEnd>();
};

namespace {

// Threads of stopped schedulers, joined once they have left their last task.
// A worker still inside a task at process exit is given a moment to finish
// it (nothing holds the program's locks any more, so a callback that was
// waiting for one completes now): a thread left running while the process
// tears down its statics would call into destroyed objects. One that still
// does not return (a callback that never does) is let go; its record stays
// reachable, for the thread still uses it.
platform::Reaper& TheReaper() {
  static platform::Reaper reaper(std::chrono::seconds(2));
  return reaper;
}

void RunWorker(Scheduler::Worker* worker) {
  // Every access names the lane through the worker, so that the lock
  // analysis sees one mutex guarding both the lane and `busy`.
  platform::MutexLock lock(worker->lane->mutex);
  while (!worker->lane->stopped) {
    if (!worker->lane->open || worker->lane->tasks.empty()) {
      worker->lane->wake.Wait(worker->lane->mutex);
      continue;
    }
    auto first = worker->lane->tasks.begin();
    // A copy: the task may be dropped while this thread waits.
    const Clock::time_point due = first->first.first;
    if (due > Clock::now()) {
      worker->lane->wake.WaitUntil(worker->lane->mutex, due);
      continue;
    }
    Scheduler::Task task = std::move(first->second.second);
    worker->lane->tasks.erase(first);
    worker->busy = true;
    lock.Unlock();
    task();
    task = nullptr;  // release what the task holds outside the lock
    lock.Lock();
    worker->busy = false;
  }
  // Stop signalled the end of a worker outside a task; this one may have
  // been inside one.
  worker->end->Signal();
}

}  // namespace

std::unique_ptr<Scheduler> Scheduler::Start(int pool_size) {
  // Make sure the reaper outlives every scheduler: it is constructed before
  // the first one and so destroyed after the last.
  TheReaper();
  std::unique_ptr<Scheduler> scheduler(new Scheduler());
  // The last lane is the connection source's, with one thread in both
  // modes.
  const int lanes = pool_size > 0 ? 2 : 4;
  for (int l = 0; l < lanes; ++l) {
    auto lane = std::make_shared<Lane>();
    scheduler->lanes_.push_back(lane);
    const int threads = pool_size > 0 && l == 0 ? pool_size : 1;
    for (int t = 0; t < threads; ++t) {
      auto worker = std::make_unique<Worker>();
      worker->lane = lane;
      try {
        worker->thread = std::thread(RunWorker, worker.get());
      } catch (const std::system_error&) {
        scheduler->Stop();
        return nullptr;
      }
      scheduler->workers_.push_back(std::move(worker));
    }
  }
  return scheduler;
}

Scheduler::~Scheduler() { Stop(); }

Scheduler::Lane* Scheduler::LaneFor(Source source) const {
  if (source == Source::kConnection) return lanes_.back().get();
  if (lanes_.size() == 2) return lanes_[0].get();
  switch (source) {
    case Source::kAdapter:
      return lanes_[0].get();
    case Source::kGatt:
      return lanes_[1].get();
    case Source::kScan:
      return lanes_[2].get();
    case Source::kConnection:
      break;
  }
  return lanes_[0].get();
}

void Scheduler::Open() {
  for (auto& lane : lanes_) {
    platform::MutexLock lock(lane->mutex);
    lane->open = true;
    lane->wake.NotifyAll();
  }
}

void Scheduler::Post(Source source, std::chrono::microseconds delay,
                     Task task) {
  if (lanes_.empty()) return;
  Lane* lane = LaneFor(source);
  const Clock::time_point due = Clock::now() + delay;
  platform::MutexLock lock(lane->mutex);
  if (lane->stopped) return;
  lane->tasks.emplace(std::make_pair(due, lane->next_sequence++),
                      std::make_pair(source, std::move(task)));
  // Wake a thread for every task: in a pool the others may all be idle
  // while one is busy or waits for a later task.
  if (lane->open) lane->wake.NotifyOne();
}

void Scheduler::Drop(unsigned sources) {
  for (auto& lane : lanes_) {
    // Destroy the dropped tasks outside the lock.
    std::vector<Task> dropped;
    platform::MutexLock lock(lane->mutex);
    for (auto it = lane->tasks.begin(); it != lane->tasks.end();) {
      if (sources & static_cast<unsigned>(it->second.first)) {
        dropped.push_back(std::move(it->second.second));
        it = lane->tasks.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void Scheduler::Stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& lane : lanes_) {
    decltype(lane->tasks) dropped;
    {
      platform::MutexLock lock(lane->mutex);
      lane->stopped = true;
      dropped.swap(lane->tasks);
      lane->wake.NotifyAll();
    }
  }
  for (auto& worker : workers_) {
    {
      platform::MutexLock lock(worker->lane->mutex);
      if (!worker->busy) worker->end->Signal();
    }
    std::thread thread = std::move(worker->thread);
    std::shared_ptr<platform::ThreadEnd> end = worker->end;
    TheReaper().Add(std::move(thread), std::move(end),
                    std::shared_ptr<Worker>(std::move(worker)));
  }
  workers_.clear();
}

size_t ReapStoppedThreads() { return TheReaper().Reap(); }

}  // namespace bt_sim
