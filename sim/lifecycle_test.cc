// Threads and clean-up of the simulated stack: where callbacks run, clean-up
// while a callback is blocked, and many bring-up cycles.
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/sim_harness.h"

namespace bt_sim_test {
namespace {

Recorder& R() { return Recorder::Get(); }

// The process's address space, in kB: the sum of its mappings in
// /proc/self/maps. Unjoined threads keep their stacks mapped, so it shows
// threads that are never reaped. Read from the mappings rather than
// /proc/self/status's VmSize, which under user-mode emulation is the
// emulator's own size: it grows with the emulator's bookkeeping of every
// thread ever started (about 170 kB each, in its heap), while the
// emulated program's mappings, which the emulator lists here, are what a
// device would have.
long AddressSpaceKb() {
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == nullptr) return -1;
  char line[4096];
  unsigned long long bytes = 0;
  while (fgets(line, sizeof(line), maps) != nullptr) {
    unsigned long long start = 0;
    unsigned long long end = 0;
    if (sscanf(line, "%llx-%llx", &start, &end) == 2 && end > start)
      bytes += end - start;
    // A line longer than the buffer: skip the rest of it.
    while (strchr(line, '\n') == nullptr &&
           fgets(line, sizeof(line), maps) != nullptr) {
    }
  }
  fclose(maps);
  return static_cast<long>(bytes / 1024);
}

// Waits (bounded) until the thread count is at most `limit`.
bool ThreadsSettleTo(size_t limit) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (ThreadCount() > limit) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

class LifecycleTest : public SimTest {};

TEST_F(LifecycleTest, CallbacksComeOnlyOnTheModulesThreadsOnePerSource) {
  SetSetting("BT_SIM_START_ON", "1");
  ASSERT_EQ(BT_STATUS_SUCCESS, Init());
  ASSERT_TRUE(R().WaitForCount("adapter_state_changed", 1));
  ASSERT_EQ(BT_STATUS_SUCCESS, gatt_->init(GattCallbacks()));
  bt_uuid_t uuid = {{3}};
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->start_discovery());
  ASSERT_EQ(BT_STATUS_SUCCESS, client_->register_client(&uuid));
  ASSERT_EQ(BT_STATUS_SUCCESS, server_->register_server(&uuid));
  ASSERT_EQ(BT_STATUS_SUCCESS, client_->scan(true));
  ASSERT_TRUE(R().WaitForCount("scan_result", 3));
  ASSERT_TRUE(R().WaitForCount("register_server", 1));
  ASSERT_TRUE(R().WaitForCount("device_found", 2));
  gatt_->cleanup();
  bt_->cleanup();
  const pid_t me = CurrentTid();
  std::set<pid_t> adapter_tids, gatt_tids, scan_tids;
  for (const auto& e : R().Events()) {
    EXPECT_NE(me, e.tid) << e.name;
    if (e.name == "scan_result") {
      scan_tids.insert(e.tid);
    } else if (e.name == "register_client" || e.name == "register_server") {
      gatt_tids.insert(e.tid);
    } else {
      adapter_tids.insert(e.tid);
    }
  }
  // One thread per source, three sources.
  EXPECT_EQ(1u, adapter_tids.size());
  EXPECT_EQ(1u, gatt_tids.size());
  EXPECT_EQ(1u, scan_tids.size());
  std::set<pid_t> all = adapter_tids;
  all.insert(gatt_tids.begin(), gatt_tids.end());
  all.insert(scan_tids.begin(), scan_tids.end());
  EXPECT_EQ(3u, all.size());
}

TEST_F(LifecycleTest, ReportsOfOneSourceKeepTheirOrder) {
  ASSERT_NO_FATAL_FAILURE(InitAndEnable());
  R().Clear();
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(BT_STATUS_SUCCESS,
              i % 2 == 0 ? bt_->start_discovery() : bt_->cancel_discovery());
  }
  ASSERT_TRUE(R().WaitForCount("discovery_state_changed", 20));
  auto reports = R().Named("discovery_state_changed");
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(i % 2 == 0 ? BT_DISCOVERY_STARTED : BT_DISCOVERY_STOPPED,
              reports[i].state)
        << i;
  }
}

// The test holds this mutex, as the interface layer holds its lock while it
// calls cleanup; the power-up properties report blocks on it.
std::mutex g_layer_lock;
std::atomic<bool> g_blocked{false};

void BlockPropertyReports(const char* name) {
  if (strcmp(name, "adapter_properties") != 0) return;
  g_blocked = true;
  std::lock_guard<std::mutex> lock(g_layer_lock);
}

TEST_F(LifecycleTest,
       CleanupReturnsWhileACallbackIsBlockedAndTheCallbackFinishesLater) {
  ASSERT_EQ(BT_STATUS_SUCCESS, Init());
  g_blocked = false;
  std::unique_lock<std::mutex> layer(g_layer_lock);
  R().SetHook(BlockPropertyReports);
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->enable(false));
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!g_blocked && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_TRUE(g_blocked.load());
  // More work queued behind the blocked report, which cleanup must drop.
  ASSERT_EQ(BT_STATUS_SUCCESS, bt_->start_discovery());

  auto cleanup = std::async(std::launch::async, [this] { bt_->cleanup(); });
  const bool returned = cleanup.wait_for(kWait) == std::future_status::ready;
  EXPECT_TRUE(returned) << "cleanup waited for the blocked callback";
  EXPECT_EQ(0u, R().Count("adapter_properties")) << "still blocked";
  layer.unlock();
  cleanup.wait();
  ASSERT_TRUE(R().WaitForCount("adapter_properties", 1))
      << "the blocked report finishes";
  R().SetHook(nullptr);
  // Neither the state report that was to follow it nor the queued
  // discovery report comes after cleanup has returned.
  EXPECT_FALSE(R().WaitUntil(
      [](const std::vector<Event>& events) { return events.size() > 1; },
      milliseconds(50)))
      << R().Events().back().name;
  // A later init starts cleanly.
  R().Clear();
  ASSERT_NO_FATAL_FAILURE(InitAndEnable());
}

TEST_F(LifecycleTest, GattCleanupStopsRacingScanResults) {
  SetSetting("BT_SIM_STRESS", "scan_race");
  ASSERT_NO_FATAL_FAILURE(InitGatt());
  ASSERT_EQ(BT_STATUS_SUCCESS, client_->scan(true));
  ASSERT_TRUE(R().WaitForCount("scan_result", 10));
  ASSERT_EQ(BT_STATUS_SUCCESS, client_->scan(false));
  const size_t at_stop = R().Count("scan_result");
  EXPECT_TRUE(R().WaitForCount("scan_result", at_stop + 30))
      << "results race on after scan(false)";
  gatt_->cleanup();
  const size_t at_cleanup = R().Count("scan_result");
  // At most the one report in flight when cleanup ran.
  EXPECT_FALSE(
      R().WaitForCount("scan_result", at_cleanup + 2, milliseconds(50)));
}

TEST_F(LifecycleTest, ManyCyclesLeaveNoThreadsDescriptorsOrStacksBehind) {
  // Threads that allocate get malloc arenas, which stay mapped; cap them so
  // that what is left to measure is thread stacks.
  // (An allocator of its own, as a sanitizer brings, ignores this.)
  mallopt(M_ARENA_MAX, 2);
  // The build sets SIM_LIFECYCLE_CYCLES lower where each cycle costs more.
  int cycles = 2000;
  if (const char* text = getenv("SIM_LIFECYCLE_CYCLES")) cycles = atoi(text);
  bt_uuid_t uuid = {{9}};
  auto cycle = [&](int i) {
    // Reports in flight at every cleanup: power-up, discovery, scanning,
    // and from time to time a report that is slow to come.
    if (i % 100 == 99) {
      SetSetting("BT_SIM_LATENCY_US", "200");
    } else {
      ClearSimSettings();
    }
    ASSERT_EQ(BT_STATUS_SUCCESS, bt_->init(AdapterCallbacks()));
    ASSERT_EQ(BT_STATUS_SUCCESS, bt_->enable(false));
    ASSERT_EQ(BT_STATUS_SUCCESS, bt_->start_discovery());
    ASSERT_EQ(BT_STATUS_SUCCESS, gatt_->init(GattCallbacks()));
    client_->register_client(&uuid);
    client_->scan(true);
    gatt_->cleanup();
    bt_->cleanup();
  };
  for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
  ASSERT_TRUE(ThreadsSettleTo(ThreadCount()));
  // Let the warm-up's last threads end.
  ASSERT_NO_FATAL_FAILURE(cycle(0));
  std::this_thread::sleep_for(milliseconds(20));
  const size_t threads = ThreadCount();
  const size_t descriptors = DescriptorCount();
  const long vm_kb = AddressSpaceKb();
  for (int i = 0; i < cycles; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
  EXPECT_TRUE(ThreadsSettleTo(threads))
      << ThreadCount() << " threads, " << threads << " before";
  EXPECT_EQ(descriptors, DescriptorCount());
  // Each thread that is never joined keeps a stack of 8 MB mapped: the
  // threads of the cycles would take tens of GB (on a 32-bit device, all of
  // its address space long before the end).
  ASSERT_GT(vm_kb, 0);
  EXPECT_LT(AddressSpaceKb() - vm_kb, 512 * 1024)
      << "kB of address space gained";
  EXPECT_GT(R().Count("adapter_state_changed"), 0u)
      << "reports were delivered during cycles";
}

}  // namespace
}  // namespace bt_sim_test
