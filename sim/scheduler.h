/*
 * Delivery threads of the simulated stack.
 *
 * Reports and timers are tasks posted to a Scheduler. Each task belongs to a
 * source (adapter reports, GATT reports, scan results) and runs on one of the
 * scheduler's own threads, never on the thread that posted it. Normally each
 * source has a thread of its own, and the tasks of one source run one at a
 * time in order of their due time (in posting order for equal due times). In
 * pooled mode a few threads share the tasks of every source but the
 * connection source, so reports may run at the same time and out of order;
 * each still runs after it was posted. The connection source keeps its own
 * thread and its order in both modes.
 *
 * A scheduler is started closed: tasks posted before Open wait, so that a
 * bring-up operation can post reports and still deliver nothing while it is
 * running. Stop drops every queued task and tells the threads to end, but does
 * not wait for them: a thread that is inside a task (a callback that may be
 * blocked on a lock held by the caller of Stop) finishes it afterwards and
 * then ends. Threads of stopped schedulers are joined by ReapStoppedThreads
 * once they are out of their task, and at process exit.
 *
 * Thread model: every member may be called from any thread, including from a
 * task. No lock of the scheduler is held while a task runs.
 */
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace bt_sim {

enum class Source : unsigned {
  kAdapter = 1u << 0,
  kGatt = 1u << 1,
  kScan = 1u << 2,
  // Reports and request answers of GATT connections: always one thread of
  // its own, even in pooled mode, so the reports of a connection keep their
  // order.
  kConnection = 1u << 3,
};

constexpr unsigned kAllSources = 0xF;

class Scheduler {
 public:
  using Task = std::function<void()>;
  struct Lane;
  struct Worker;

  // Starts the threads: one per source when `pool_size` is 0, otherwise
  // `pool_size` threads shared by all sources but the connection source,
  // which has one of its own. Returns null when a thread
  // cannot be created; nothing is left running then.
  static std::unique_ptr<Scheduler> Start(int pool_size);

  // Stops the scheduler if it still runs.
  ~Scheduler();

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Lets tasks run. Tasks posted earlier become due at their due time.
  void Open();

  // Queues `task` for `source`, due `delay` from now. Does nothing once the
  // scheduler is stopped.
  void Post(Source source, std::chrono::microseconds delay, Task task);

  // Removes the queued tasks of the sources in the `sources` bit mask. A task
  // that is already running is not affected.
  void Drop(unsigned sources);

  // Drops every queued task and lets the threads end. Does not wait for a
  // task that is running. Later calls do nothing.
  void Stop();

  // Number of threads this scheduler started.
  size_t thread_count() const { return workers_.size(); }

 private:
  Scheduler() = default;
  Lane* LaneFor(Source source) const;

  std::vector<std::shared_ptr<Lane>> lanes_;
  std::vector<std::unique_ptr<Worker>> workers_;
  bool stopped_ = false;
};

// Joins the threads of stopped schedulers that have left their last task.
// Never waits for a task to finish. Returns the number of threads of stopped
// schedulers not joined yet (inside a task, or about to leave it).
size_t ReapStoppedThreads();

}  // namespace bt_sim
