#include "service/hal/observer_list.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "platform/mutex.h"

namespace bluetooth {
namespace hal {
namespace {

class TestObserver {
 public:
  virtual ~TestObserver() = default;
  virtual void Notify() = 0;
};

using List = ObserverList<TestObserver>;

// Runs one notification over `list` the way the interface layer does.
void NotifyAll(List* list) {
  ForEachObserver(*list, [](TestObserver* observer) { observer->Notify(); });
}

// The observers of a walk, without notifying them.
std::vector<TestObserver*> Entries(List* list) {
  std::vector<TestObserver*> entries;
  List::Iterator it(list);
  while (TestObserver* observer = it.GetNext()) entries.push_back(observer);
  return entries;
}

// Observers named by one letter; each appends its name to a shared record
// when notified and runs its action on its first notification.
struct Scene;

class NamedObserver : public TestObserver {
 public:
  NamedObserver(char name, Scene* scene) : name_(name), scene_(scene) {}
  void Notify() override;
  char name() const { return name_; }
  std::function<void(Scene*)> action;

 private:
  const char name_;
  Scene* const scene_;
};

struct Scene {
  Scene() : list(new List()) {
    for (char name : std::string("PQRS")) {
      observers[name].reset(new NamedObserver(name, this));
    }
  }
  TestObserver* Get(char name) { return observers[name].get(); }
  std::string Sequence() {
    std::string text;
    for (TestObserver* entry : Entries(list.get())) {
      text += static_cast<NamedObserver*>(entry)->name();
    }
    return text;
  }

  std::unique_ptr<List> list;
  std::map<char, std::unique_ptr<NamedObserver>> observers;
  std::string calls;
  size_t size_seen = 0;  // written by actions that inspect the list
};

void NamedObserver::Notify() {
  scene_->calls += name_;
  if (action) {
    auto run = std::move(action);
    action = nullptr;
    run(scene_);
  }
}

TEST(ObserverListTest, WalksSurviveChangesMadeDuringThem) {
  struct Case {
    const char* name;
    const char* initial;
    char actor;  // whose first notification runs `action`
    std::function<void(Scene*)> action;
    const char* expected_calls;
    const char* expected_after;  // null: the list no longer exists
    size_t expected_size_seen;   // what the action saw, if it looked
  };
  const Case cases[] = {
      {"notified in the order added", "PQR", 'P', nullptr, "PQR", "PQR", 0},
      {"P removes Q", "PQR", 'P',
       [](Scene* s) { s->list->RemoveObserver(s->Get('Q')); }, "PR", "PR", 0},
      {"P removes itself", "PQR", 'P',
       [](Scene* s) { s->list->RemoveObserver(s->Get('P')); }, "PQR", "QR", 0},
      {"P removes R, the last one", "PQR", 'P',
       [](Scene* s) { s->list->RemoveObserver(s->Get('R')); }, "PQ", "PQ", 0},
      {"R removes P, already notified", "PQR", 'R',
       [](Scene* s) { s->list->RemoveObserver(s->Get('P')); }, "PQR", "QR", 0},
      {"P removes an observer never added", "PQR", 'P',
       [](Scene* s) { s->list->RemoveObserver(s->Get('S')); }, "PQR", "PQR", 0},
      {"P adds S", "PQR", 'P',
       [](Scene* s) { s->list->AddObserver(s->Get('S')); }, "PQRS", "PQRS", 0},
      {"P removes Q then adds Q again", "PQR", 'P',
       [](Scene* s) {
         s->list->RemoveObserver(s->Get('Q'));
         s->list->AddObserver(s->Get('Q'));
       },
       "PRQ", "PRQ", 0},
      {"R removes everyone then adds S", "PQR", 'R',
       [](Scene* s) {
         for (char name : std::string("PQR")) {
           s->list->RemoveObserver(s->Get(name));
         }
         s->list->AddObserver(s->Get('S'));
       },
       "PQRS", "S", 0},
      {"nested walk keeps nulls until the outer walk ends", "PQR", 'P',
       [](Scene* s) {
         s->list->RemoveObserver(s->Get('Q'));
         NotifyAll(s->list.get());
         s->size_seen = s->list->size();
       },
       "PPRR", "PR", 3},
      {"empty list calls nothing", "", 'P', nullptr, "", "", 0},
      {"list destroyed during a walk", "PQR", 'P',
       [](Scene* s) { s->list.reset(); }, "P", nullptr, 0},
      {"list destroyed during a nested walk", "PQR", 'Q',
       [](Scene* s) {
         s->observers['P']->action = [](Scene* inner) { inner->list.reset(); };
         NotifyAll(s->list.get());
       },
       "PQP", nullptr, 0},
  };
  for (const Case& c : cases) {
    Scene scene;
    for (const char* name = c.initial; *name != '\0'; ++name) {
      scene.list->AddObserver(scene.Get(*name));
    }
    scene.observers[c.actor]->action = c.action;
    NotifyAll(scene.list.get());
    EXPECT_EQ(c.expected_calls, scene.calls) << c.name;
    if (c.expected_after == nullptr) {
      EXPECT_EQ(nullptr, scene.list) << c.name;
      continue;
    }
    ASSERT_NE(nullptr, scene.list) << c.name;
    EXPECT_EQ(c.expected_after, scene.Sequence()) << c.name;
    // No null entry is left once the walk is over.
    EXPECT_EQ(strlen(c.expected_after), scene.list->size()) << c.name;
    EXPECT_EQ(c.expected_size_seen, scene.size_seen) << c.name;
  }
}

TEST(ObserverListTest, EmptyListBeginsNoWalk) {
  // A walk that is running keeps removals as nulls; with the owner's idiom an
  // empty list starts none, so a removal right after still erases at once.
  List list;
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(list.might_have_observers());
  {
    List::Iterator it(&list);
    EXPECT_EQ(nullptr, it.GetNext());
  }
  Scene scene;
  NotifyAll(scene.list.get());
  scene.list->AddObserver(scene.Get('P'));
  scene.list->AddObserver(scene.Get('Q'));
  scene.list->RemoveObserver(scene.Get('P'));
  EXPECT_EQ(1u, scene.list->size());
  EXPECT_EQ("Q", scene.Sequence());
}

TEST(ObserverListTest, RemovalOutsideAWalkErasesAtOnce) {
  Scene scene;
  for (char name : std::string("PQRS"))
    scene.list->AddObserver(scene.Get(name));
  scene.list->RemoveObserver(scene.Get('Q'));
  EXPECT_EQ(3u, scene.list->size());
  EXPECT_EQ("PRS", scene.Sequence());
  EXPECT_FALSE(scene.list->HasObserver(scene.Get('Q')));
  scene.list->RemoveObserver(scene.Get('Q'));
  EXPECT_EQ("PRS", scene.Sequence());
  // An observer may come back after it was removed.
  scene.list->AddObserver(scene.Get('Q'));
  EXPECT_EQ("PRSQ", scene.Sequence());
}

// Changes made from inside a walk of a long list keep the order of the rest.
TEST(ObserverListTest, LongListKeepsOrderAcrossChanges) {
  struct Counter : TestObserver {
    void Notify() override {
      ++calls;
      if (action) {
        auto run = std::move(action);
        action = nullptr;
        run();
      }
    }
    int calls = 0;
    std::function<void()> action;
  };
  constexpr int kInitial = 40;
  constexpr int kAdded = 7;
  std::vector<Counter> observers(kInitial + kAdded);
  List list;
  for (int i = 0; i < kInitial; ++i) list.AddObserver(&observers[i]);
  // The first removes every odd observer and appends the extra ones.
  observers[0].action = [&] {
    for (int i = 1; i < kInitial; i += 2) list.RemoveObserver(&observers[i]);
    for (int i = kInitial; i < kInitial + kAdded; ++i) {
      list.AddObserver(&observers[i]);
    }
  };
  NotifyAll(&list);
  std::vector<TestObserver*> expected;
  for (int i = 0; i < kInitial + kAdded; ++i) {
    const bool removed = i < kInitial && i % 2 == 1;
    EXPECT_EQ(removed ? 0 : 1, observers[i].calls) << "observer " << i;
    if (!removed) expected.push_back(&observers[i]);
  }
  EXPECT_EQ(expected, Entries(&list));
  EXPECT_EQ(expected.size(), list.size());
}

TEST(ObserverListDeathTest, MisuseEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Idle : TestObserver {
    void Notify() override {}
  };
  EXPECT_DEATH(
      {
        List list;
        list.AddObserver(nullptr);
      },
      "Check failed: obs\\. ");
  EXPECT_DEATH(
      {
        List list;
        list.RemoveObserver(nullptr);
      },
      "Check failed: obs\\. ");
  EXPECT_DEATH(
      {
        Idle idle;
        List list;
        list.AddObserver(&idle);
        list.AddObserver(&idle);
      },
      "Check failed: false\\. Observers can only be added once!");
  EXPECT_DEATH(
      {
        // Added during a walk, where the first copy is still in place.
        Idle idle;
        List list;
        list.AddObserver(&idle);
        List::Iterator it(&list);
        it.GetNext();
        list.AddObserver(&idle);
      },
      "Check failed: false\\. Observers can only be added once!");
}

// One thread adds and removes observers while several others walk. Every
// walk must see each permanent observer exactly once and in order, and
// nothing but observers that were added.
TEST(ObserverListStressTest, ConcurrentChangesAndWalks) {
  struct Counting : TestObserver {
    void Notify() override { calls.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<int> calls{0};
  };
  constexpr int kPermanent = 3;
  constexpr int kTransient = 20;
  constexpr int kWalkers = 4;
  Counting permanent[kPermanent];
  Counting transient[kTransient];
  std::set<const TestObserver*> known;
  for (auto& o : permanent) known.insert(&o);
  for (auto& o : transient) known.insert(&o);

  List list;
  // Permanent observers sit at the front, so transient churn behind them
  // forces erasure and compaction to move entries past them.
  list.AddObserver(&transient[0]);
  for (auto& o : permanent) list.AddObserver(&o);

  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::atomic<long> walks{0};
  std::vector<std::thread> walkers;
  for (int w = 0; w < kWalkers; ++w) {
    walkers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        std::vector<TestObserver*> seen;
        if (!list.empty()) {
          List::Iterator it(&list);
          while (TestObserver* observer = it.GetNext()) {
            observer->Notify();
            seen.push_back(observer);
          }
        }
        // A transient observer removed and added again behind the walk may
        // be reached twice, which notify-all allows; a permanent one may not.
        std::vector<TestObserver*> perm;
        for (TestObserver* o : seen) {
          if (known.count(o) == 0) faults.fetch_add(1);
          for (auto& p : permanent) {
            if (o == &p) perm.push_back(o);
          }
        }
        std::vector<TestObserver*> expected_perm;
        for (auto& p : permanent) expected_perm.push_back(&p);
        if (perm != expected_perm) faults.fetch_add(1);
        walks.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  unsigned step = 0;
  bool in_list[kTransient] = {true};
  while (std::chrono::steady_clock::now() < deadline) {
    const int i = static_cast<int>((step * 7u) % kTransient);
    if (in_list[i]) {
      list.RemoveObserver(&transient[i]);
    } else {
      list.AddObserver(&transient[i]);
    }
    in_list[i] = !in_list[i];
    ++step;
  }
  stop.store(true);
  for (auto& t : walkers) t.join();

  EXPECT_EQ(0, faults.load());
  EXPECT_GT(walks.load(), 0);
  for (auto& p : permanent) EXPECT_EQ(walks.load(), p.calls.load());
  // Once every walk has ended, no null entry is left behind.
  size_t expected_size = kPermanent;
  for (bool present : in_list) expected_size += present ? 1 : 0;
  EXPECT_EQ(expected_size, list.size());
  EXPECT_EQ(expected_size, Entries(&list).size());
}

// An observer that, when notified, says so and then waits until it is let go:
// it holds a walk open at a known point while the test acts on other threads.
class Gate : public TestObserver {
 public:
  void Notify() override {
    platform::MutexLock lock(mutex_);
    ++entered_;
    changed_.NotifyAll();
    changed_.WaitFor(mutex_, std::chrono::seconds(10),
                     [this]() REQUIRES(mutex_) { return open_; });
  }
  // Waits (bounded) until the gate has been entered `count` times in all.
  bool WaitEntered(int count = 1) {
    platform::MutexLock lock(mutex_);
    return changed_.WaitFor(mutex_, std::chrono::seconds(10),
                            [&]()
                                REQUIRES(mutex_) { return entered_ >= count; });
  }
  void Open() {
    platform::MutexLock lock(mutex_);
    open_ = true;
    changed_.NotifyAll();
  }
  int entered() {
    platform::MutexLock lock(mutex_);
    return entered_;
  }

 private:
  platform::Mutex mutex_;
  platform::CondVar changed_;
  int entered_ GUARDED_BY(mutex_) = 0;
  bool open_ GUARDED_BY(mutex_) = false;
};

struct Counting : TestObserver {
  void Notify() override { calls.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<int> calls{0};
};

// A removal made by a thread that runs no walk of the list erases the entry
// at once, also while another thread is inside a walk: that walk's position
// moves with the entries, so it skips the removed observer and reaches every
// other one exactly once.
TEST(ObserverListTest, RemovalDuringAnotherThreadsWalkErasesAtOnce) {
  Gate gate;
  Counting before, removed, kept;
  List list;
  list.AddObserver(&before);
  list.AddObserver(&gate);
  list.AddObserver(&removed);
  list.AddObserver(&kept);

  std::thread walker([&] { NotifyAll(&list); });
  ASSERT_TRUE(gate.WaitEntered());
  // One entry behind the walk's position, one right at it.
  list.RemoveObserver(&before);
  list.RemoveObserver(&removed);
  EXPECT_EQ(2u, list.size()) << "a removal left a null behind";
  EXPECT_FALSE(list.HasObserver(&removed));
  gate.Open();
  walker.join();

  EXPECT_EQ(1, before.calls.load());
  EXPECT_EQ(0, removed.calls.load());
  EXPECT_EQ(1, kept.calls.load());
  EXPECT_EQ(2u, list.size());
  NotifyAll(&list);
  EXPECT_EQ(2, gate.entered());
  EXPECT_EQ(2, kept.calls.load());
}

// A walk held open by a slow observer while the test thread removes and adds
// an observer again and again: the list holds only what is present at every
// step, and the parked walk still reaches every other observer exactly once.
TEST(ObserverListTest, ParkedWalkKeepsStorageBoundedUnderToggles) {
  constexpr int kToggles = 40000;
  struct Case {
    const char* name;
    const char* order;  // G: the gate the walk parks in; T: the toggled one
    char toggled;
  };
  const Case cases[] = {
      {"toggled observer behind the walk", "ATGB", 'T'},
      {"toggled observer ahead of the walk", "AGTB", 'T'},
      {"the walk is parked in the toggled observer", "AGB", 'G'},
  };
  for (const Case& c : cases) {
    Gate gate;
    Counting a, b, t;
    std::map<char, TestObserver*> by_name = {
        {'A', &a}, {'B', &b}, {'G', &gate}, {'T', &t}};
    List list;
    for (const char* name = c.order; *name != '\0'; ++name) {
      list.AddObserver(by_name[*name]);
    }
    const size_t present = strlen(c.order);
    std::thread walker([&] { NotifyAll(&list); });
    ASSERT_TRUE(gate.WaitEntered()) << c.name;
    size_t largest = 0;
    for (int i = 0; i < kToggles; ++i) {
      list.RemoveObserver(by_name[c.toggled]);
      list.AddObserver(by_name[c.toggled]);
      largest = std::max(largest, list.size());
    }
    EXPECT_EQ(present, largest) << c.name;
    gate.Open();
    walker.join();
    EXPECT_EQ(1, a.calls.load()) << c.name;
    EXPECT_EQ(1, b.calls.load()) << c.name;
    EXPECT_EQ(present, list.size()) << c.name;
  }
}

// Walks are counted per list: a removal from a list that no walk is visiting
// erases at once, whatever walks of other lists run on this or another
// thread, and a list's nulls are compacted when that list's own outermost
// walk ends.
TEST(ObserverListTest, RemovalIsDecidedByTheWalksOfItsOwnList) {
  struct Lists {
    List a;
    List b;
    Counting b_observer;
    Counting b_other;
  };
  struct Case {
    const char* name;
    bool walk_a_on_another_thread;
    // Runs while a walk of list A is at its first observer; returns B's
    // size as seen at the end of the action.
    std::function<size_t(Lists*)> action;
    size_t b_size_in_action;
    size_t b_size_after;  // once A's walk has ended
  };
  const Case cases[] = {
      {"remove B's only observer while walking A", false,
       [](Lists* l) {
         l->b.RemoveObserver(&l->b_observer);
         return l->b.size();
       },
       0, 0},
      {"remove B's only observer while another thread walks A", true,
       [](Lists* l) {
         l->b.RemoveObserver(&l->b_observer);
         return l->b.size();
       },
       0, 0},
      {"walk B inside a walk of A, removing during B's walk", false,
       [](Lists* l) {
         l->b.AddObserver(&l->b_other);
         List::Iterator it(&l->b);
         it.GetNext();
         l->b.RemoveObserver(&l->b_observer);
         return l->b.size();  // B's walk is still running
       },
       2, 1},
      {"B's walk ends inside A's: B is compacted at once", false,
       [](Lists* l) {
         l->b.AddObserver(&l->b_other);
         {
           List::Iterator it(&l->b);
           it.GetNext();
           l->b.RemoveObserver(&l->b_observer);
         }
         return l->b.size();
       },
       1, 1},
  };
  for (const Case& c : cases) {
    Lists lists;
    Gate gate;
    struct Actor : TestObserver {
      std::function<void()> run;
      void Notify() override { run(); }
    } actor;
    lists.b.AddObserver(&lists.b_observer);
    size_t seen = 99;
    if (c.walk_a_on_another_thread) {
      lists.a.AddObserver(&gate);
      std::thread walker([&] { NotifyAll(&lists.a); });
      ASSERT_TRUE(gate.WaitEntered()) << c.name;
      seen = c.action(&lists);
      gate.Open();
      walker.join();
    } else {
      actor.run = [&] { seen = c.action(&lists); };
      lists.a.AddObserver(&actor);
      NotifyAll(&lists.a);
    }
    EXPECT_EQ(c.b_size_in_action, seen) << c.name;
    EXPECT_EQ(c.b_size_after, lists.b.size()) << c.name;
    EXPECT_EQ(c.b_size_after == 0, lists.b.empty()) << c.name;
    EXPECT_FALSE(lists.b.HasObserver(&lists.b_observer)) << c.name;
    EXPECT_EQ(0, lists.b_observer.calls.load()) << c.name;
  }
}

// The list may be destroyed on one thread while a walk runs on another: the
// walk ends at its next step, calls nobody else, and touches no freed memory.
TEST(ObserverListTest, ListDestroyedWhileAnotherThreadWalksItEndsTheWalk) {
  {
    Gate gate;
    Counting later;
    auto list = std::make_unique<List>();
    list->AddObserver(&gate);
    list->AddObserver(&later);
    std::thread walker([&, raw = list.get()] { NotifyAll(raw); });
    ASSERT_TRUE(gate.WaitEntered());
    list.reset();
    gate.Open();
    walker.join();
    EXPECT_EQ(0, later.calls.load()) << "a walk went on over a destroyed list";
  }
}

// While walks on many threads keep overlapping, so that the list is never
// without a running walk, observers come and go. Once every walk that was
// running during a removal has ended, the removal's null must be gone: the
// list holds only the observers present.
TEST(ObserverListStressTest, StorageStaysBoundedUnderOverlappingWalks) {
  constexpr int kWalkers = 8;
  constexpr int kTransient = 6;
  constexpr int kRounds = 150;
  // Each walk lasts a while, so that eight walkers always overlap.
  struct Slow : Counting {
    void Notify() override {
      Counting::Notify();
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  } permanent;
  Counting transient[kTransient];
  List list;
  list.AddObserver(&permanent);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> walks[kWalkers];
  for (auto& w : walks) w.store(0);
  std::vector<std::thread> walkers;
  for (int w = 0; w < kWalkers; ++w) {
    walkers.emplace_back([&, w] {
      while (!stop.load(std::memory_order_relaxed)) {
        NotifyAll(&list);
        walks[w].fetch_add(1);
      }
    });
  }

  bool present[kTransient] = {};
  size_t worst = 0;
  std::string failure;
  for (int round = 0; round < kRounds && failure.empty(); ++round) {
    for (int i = 0; i < kTransient; ++i) {
      if (present[i]) {
        list.RemoveObserver(&transient[i]);
      } else {
        list.AddObserver(&transient[i]);
      }
      present[i] = !present[i];
    }
    // Wait until every walker has ended the walk it was in.
    uint64_t seen[kWalkers];
    for (int w = 0; w < kWalkers; ++w) seen[w] = walks[w].load();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int w = 0; w < kWalkers; ++w) {
      while (walks[w].load() == seen[w] &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
    size_t expected = 1;
    for (bool p : present) expected += p ? 1 : 0;
    const size_t size = list.size();
    worst = std::max(worst, size);
    if (size != expected) {
      failure = "round " + std::to_string(round) + ": " + std::to_string(size) +
                " entries for " + std::to_string(expected) + " observers";
    }
  }
  stop.store(true);
  for (auto& t : walkers) t.join();
  EXPECT_TRUE(failure.empty())
      << failure << " (largest size seen " << worst << ")";
  EXPECT_GT(permanent.calls.load(), 0);
}

// Pins the calling thread to `cpu`; returns false when that is not allowed.
bool PinToCpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

// A real-time HAL thread (SCHED_FIFO) and the test thread share one CPU; the
// test thread changes the list all the time while the HAL thread walks it
// between short sleeps. A walk that meets a change in progress must block
// (so the test thread runs and finishes the change) rather than spin, which
// on one CPU would keep the lower-priority test thread off it.
TEST(ObserverListRealTimeTest, RealTimeWalkerOnTheChangersCpuNeverSpins) {
  cpu_set_t saved;
  ASSERT_EQ(0, pthread_getaffinity_np(pthread_self(), sizeof(saved), &saved));
  const int cpu = sched_getcpu();
  ASSERT_GE(cpu, 0);
  ASSERT_TRUE(PinToCpu(cpu));

  Counting permanent[3];
  Counting transient[4];
  List list;
  for (auto& o : permanent) list.AddObserver(&o);

  enum class Start { kPending, kRunning, kNoPermission };
  std::atomic<Start> start{Start::kPending};
  std::atomic<bool> done{false};
  std::chrono::nanoseconds worst{0};
  int walks = 0;
  std::thread hal([&] {
    PinToCpu(cpu);
    sched_param param = {};
    param.sched_priority = 10;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
      start = Start::kNoPermission;
      return;
    }
    start = Start::kRunning;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (walks < 1500 && std::chrono::steady_clock::now() < end) {
      const auto begin = std::chrono::steady_clock::now();
      NotifyAll(&list);
      worst = std::max(worst, std::chrono::steady_clock::now() - begin);
      ++walks;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    done = true;
  });
  while (start == Start::kPending) std::this_thread::yield();
  unsigned step = 0;
  while (start == Start::kRunning && !done) {
    Counting* o = &transient[step % 4];
    if (list.HasObserver(o)) {
      list.RemoveObserver(o);
    } else {
      list.AddObserver(o);
    }
    ++step;
  }
  hal.join();
  pthread_setaffinity_np(pthread_self(), sizeof(saved), &saved);
  if (start == Start::kNoPermission) {
    GTEST_SKIP() << "this process may not run a thread at SCHED_FIFO priority "
                    "(needs CAP_SYS_NICE or an RLIMIT_RTPRIO above 0)";
  }
  EXPECT_GT(walks, 100);
  EXPECT_GT(step, 0u);
  EXPECT_LT(worst, std::chrono::milliseconds(100))
      << "worst walk "
      << std::chrono::duration<double, std::milli>(worst).count() << " ms over "
      << walks << " walks";
}

}  // namespace
}  // namespace hal
}  // namespace bluetooth
