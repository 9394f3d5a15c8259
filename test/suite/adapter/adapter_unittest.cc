// The adapter conformance tests: switching the adapter on and off, the
// adapter name, discovery, and switching off while bonding.

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "adapter/bluetooth_test.h"
#include "btcore/property.h"
#include "platform/safe_text.h"

namespace {

constexpr char kTestName1[] = "BluetoothTestName1";
constexpr char kTestName2[] = "BluetoothTestName2";
constexpr int kCycles = 5;

// Shown in a failure message where a name would stand but the latest report
// held no name property.
constexpr char kNoNameProperty[] = "<no name property>";

// The text of a name record: its characters up to the first NUL, never
// beyond the record's length (a reported name need not be terminated),
// escaped for the terminal: a name is the module's text.
std::string NameText(const bt_property_t* property) {
  if (property == nullptr) return kNoNameProperty;
  const bt_bdname_t* name = property_as_name(property);
  size_t length = property->len > 0 ? static_cast<size_t>(property->len) : 0;
  const void* nul = std::memchr(name->name, '\0', length);
  if (nul != nullptr) {
    length = static_cast<size_t>(static_cast<const uint8_t*>(nul) - name->name);
  }
  return bt_text::ForTerminal(
      std::string(reinterpret_cast<const char*>(name->name), length));
}

// Follows a name mismatch: the two records' lengths, which tell apart names
// whose characters are the same. A reported length that counts a
// terminating NUL without being the whole buffer is another record than the
// name of its characters (rule 8 in bthal/bluetooth.h); that is said.
std::string LengthsText(const bt_property_t* reported,
                        const bt_property_t* expected) {
  if (reported == nullptr || expected == nullptr) return "";
  std::string text = " (reported record: len " + std::to_string(reported->len) +
                     "; compared with: len " + std::to_string(expected->len);
  const bt_bdname_t* name = property_as_name(reported);
  if (reported->len > 1 && reported->len < BT_BDNAME_LENGTH &&
      name->name[reported->len - 1] == '\0') {
    text +=
        "; the reported length counts the terminating NUL: a name's len "
        "is its characters alone or the whole 249-byte buffer, see rule 8 "
        "in bthal/bluetooth.h";
  }
  return text + ")";
}

}  // namespace

// Switches the adapter on and waits for its state report; `message` is shown
// when the adapter does not report on.
#define SWITCH_ON(message)                                       \
  do {                                                           \
    NoteOperation("enable");                                     \
    EXPECT_EQ(bt_interface()->enable(false), BT_STATUS_SUCCESS); \
    WaitForReport(state_changed_sem_, "adapter state report");   \
    EXPECT_EQ(GetState(), BT_STATE_ON) << (message);             \
  } while (0)

// Switches the adapter off and waits for its state report.
#define SWITCH_OFF()                                                    \
  do {                                                                  \
    NoteOperation("disable");                                           \
    EXPECT_EQ(bt_interface()->disable(), BT_STATUS_SUCCESS);            \
    WaitForReport(state_changed_sem_, "adapter state report");          \
    EXPECT_EQ(GetState(), BT_STATE_OFF) << "Adapter did not turn off."; \
  } while (0)

TEST_F(BluetoothTest, AdapterEnableDisable) {
  EXPECT_EQ(GetState(), BT_STATE_OFF)
      << "Test should be run with Adapter disabled";

  SWITCH_ON("Adapter did not turn on.");
  SWITCH_OFF();
}

TEST_F(BluetoothTest, AdapterRepeatedEnableDisable) {
  EXPECT_EQ(GetState(), BT_STATE_OFF)
      << "Test should be run with Adapter disabled";

  for (int i = 0; i < kCycles; ++i) {
    SWITCH_ON("Adapter did not turn on.");
    SWITCH_OFF();
  }
}

TEST_F(BluetoothTest, AdapterSetGetName) {
  bt_property_t* new_name = property_new_name(kTestName1);

  SWITCH_ON("Test should be run with Adapter enabled");

  // Reports caused by switching on must not be taken for the answer.
  DrainSemaphore(properties_changed_sem_);
  NoteOperation("get_adapter_property");
  EXPECT_EQ(bt_interface()->get_adapter_property(BT_PROPERTY_BDNAME),
            BT_STATUS_SUCCESS);
  WaitForReport(properties_changed_sem_, "adapter properties report");
  EXPECT_GT(GetPropertiesChangedCount(), 0)
      << "Expected at least one adapter property to change";
  bt_property_t* name_property = GetProperty(BT_PROPERTY_BDNAME);
  EXPECT_NE(name_property, nullptr);

  if (property_equals(name_property, new_name)) {
    property_free(new_name);
    new_name = property_new_name(kTestName2);
  }
  // Without a name in the first report there is nothing to restore: the
  // steps that need the old name are passed over (the failed check above
  // already fails the test).
  const bool have_old_name = name_property != nullptr;
  const std::string old_name = have_old_name ? NameText(name_property) : "";

  NoteOperation("set_adapter_property");
  EXPECT_EQ(bt_interface()->set_adapter_property(new_name), BT_STATUS_SUCCESS);
  WaitForReport(properties_changed_sem_, "adapter properties report");
  EXPECT_GT(GetPropertiesChangedCount(), 0)
      << "Expected at least one adapter property to change";
  EXPECT_TRUE(GetProperty(BT_PROPERTY_BDNAME))
      << "The Bluetooth name property did not change.";
  EXPECT_TRUE(property_equals(GetProperty(BT_PROPERTY_BDNAME), new_name))
      << "Bluetooth name " << NameText(GetProperty(BT_PROPERTY_BDNAME))
      << " does not match test value " << NameText(new_name)
      << LengthsText(GetProperty(BT_PROPERTY_BDNAME), new_name);

  bt_property_t* old_name_property = nullptr;
  if (have_old_name) {
    old_name_property = property_new_name(old_name.c_str());
    NoteOperation("set_adapter_property");
    EXPECT_EQ(bt_interface()->set_adapter_property(old_name_property),
              BT_STATUS_SUCCESS);
    WaitForReport(properties_changed_sem_, "adapter properties report");
    EXPECT_TRUE(
        property_equals(GetProperty(BT_PROPERTY_BDNAME), old_name_property))
        << "Bluetooth name " << NameText(GetProperty(BT_PROPERTY_BDNAME))
        << " does not match original name" << bt_text::ForTerminal(old_name)
        << LengthsText(GetProperty(BT_PROPERTY_BDNAME), old_name_property);
  }

  SWITCH_OFF();

  property_free(new_name);
  property_free(old_name_property);
}

TEST_F(BluetoothTest, AdapterStartDiscovery) {
  SWITCH_ON("Test should be run with Adapter enabled");

  NoteOperation("start_discovery");
  EXPECT_EQ(bt_interface()->start_discovery(), BT_STATUS_SUCCESS);
  WaitForReport(discovery_state_changed_sem_, "discovery state report");
  EXPECT_EQ(GetDiscoveryState(), BT_DISCOVERY_STARTED)
      << "Unable to start discovery.";

  SWITCH_OFF();
}

TEST_F(BluetoothTest, AdapterCancelDiscovery) {
  SWITCH_ON("Test should be run with Adapter enabled");

  NoteOperation("start_discovery");
  EXPECT_EQ(bt_interface()->start_discovery(), BT_STATUS_SUCCESS);
  WaitForReport(discovery_state_changed_sem_, "discovery state report");
  NoteOperation("cancel_discovery");
  EXPECT_EQ(bt_interface()->cancel_discovery(), BT_STATUS_SUCCESS);
  WaitForReport(discovery_state_changed_sem_, "discovery state report");
  EXPECT_EQ(GetDiscoveryState(), BT_DISCOVERY_STOPPED)
      << "Unable to stop discovery.";

  SWITCH_OFF();
}

TEST_F(BluetoothTest, AdapterDisableDuringBonding) {
  EXPECT_EQ(GetState(), BT_STATE_OFF)
      << "Test should be run with Adapter disabled";

  bt_bdaddr_t bdaddr;
  std::memset(bdaddr.address, 0x22, sizeof(bdaddr.address));

  for (int i = 0; i < kCycles; ++i) {
    SWITCH_ON("Adapter did not turn on.");
    // Transport 1: the classic (BR/EDR) transport.
    EXPECT_EQ(bt_interface()->create_bond(&bdaddr, 1), BT_STATUS_SUCCESS);
    EXPECT_EQ(bt_interface()->cancel_bond(&bdaddr), BT_STATUS_SUCCESS);
    SWITCH_OFF();
  }
}
