// The GATT fixture against a stack whose adapter comes up but refuses to be
// switched on: set-up ends at the enable check, and tear-down then neither
// switches the adapter off nor waits for a state report that cannot come,
// but still cleans the adapter interface up.

#include <dlfcn.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "gatt/gatt_test.h"
#include "testing/fixture_probe.h"
#include "testing/fixture_run.h"

namespace {

// How often the loaded refusing module saw `operation`; -1 when it is not
// loaded or has no counters.
int RefusingHalCount(const char* operation) {
  void* handle = dlopen(BT_REFUSING_HAL_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return -1;
  using CountFn = int (*)(const char*);
  auto count =
      reinterpret_cast<CountFn>(dlsym(handle, "refusing_hal_call_count"));
  const int result = count != nullptr ? count(operation) : -1;
  dlclose(handle);
  return result;
}

TEST(GattTestRefusedEnable, TearDownSkipsTheSwitchOffAndCleansUp) {
  setenv("BT_HAL_MODULE", BT_REFUSING_HAL_PATH, 1);

  GattFixtureProbe probe;
  ::testing::TestPartResultArray failures;
  RunSetUpAndTearDown(probe, &failures);

  ASSERT_EQ(failures.size(), 1);
  const std::string message = failures.GetTestPartResult(0).message();
  EXPECT_TRUE(failures.GetTestPartResult(0).fatally_failed());
  EXPECT_NE(message.find("bt_interface()->enable(false)"), std::string::npos)
      << message;
  EXPECT_NE(message.find("BT_STATUS_SUCCESS"), std::string::npos) << message;

  EXPECT_EQ(RefusingHalCount("enable"), 1);
  EXPECT_EQ(RefusingHalCount("disable"), 0);
  EXPECT_EQ(RefusingHalCount("cleanup"), 1);
  for (const auto& [name, semaphore] : probe.Semaphores()) {
    EXPECT_EQ(semaphore, nullptr) << name;
  }
  EXPECT_EQ(probe.gatt_client_interface(), nullptr);
  EXPECT_FALSE(bluetooth::hal::BluetoothInterface::IsInitialized());
  EXPECT_FALSE(bluetooth::hal::BluetoothGattInterface::IsInitialized());
}

}  // namespace
