/*
 * Drives the remote GATT server through a table of function pointers exported by the loaded
 * module. PeerDriverForLoadedModule looks the table up, turns down a missing or too short one with
 * a reason, and wraps the rest in a ControlTableDriver. From there a method asks Has whether its
 * entry can be used, calls it, and in most cases passes the result through BenchStep, so that
 * NoteBenchStep leaves it in the check's record. A missing entry is not an error here: it becomes
 * a plain answer such as false, 0, -ENOSYS or an empty container.
 */
#include "peer_driver.h"

#include <errno.h>
#include <stdio.h>

#include <algorithm>
#include <string>

#include "diagnostics/hal_record.h"

namespace bt_surface {

// BenchStep receives the result as an argument, so the step has already run when this is called.
// The call and return events are therefore appended together afterwards, and whatever was recorded
// while the step ran stands before them.
void NoteBenchStep(const char* step, long long result) {
  namespace record = bluetooth::hal::record;
  // Without a recording in progress this leaves before any string or event is built.
  if (!record::Capturing()) return;
  record::Event call;
  call.kind = record::EventKind::kCall;
  call.name = std::string("bench.") + step;
  record::Append(std::move(call));
  // The return event repeats the call's name, which is what ties the two together; the result is
  // stored as decimal text, so -38 is kept as "-38".
  record::Event done;
  done.kind = record::EventKind::kReturn;
  done.name = std::string("bench.") + step;
  done.result = std::to_string(result);
  record::Append(std::move(done));
}

namespace {

// Reaches the peer through the module's control table, calling only entries
// that lie within the table's declared size and are not null.
class ControlTableDriver : public PeerDriver {
 public:
  // The table is borrowed: the driver keeps the pointer and never frees it, so the module must
  // stay loaded as long as the driver is used.
  explicit ControlTableDriver(const bt_hal_peer_control_t* table)
      : table_(table) {}

  std::string Name() const override {
    return "the module's peer control table";
  }

  // The && keeps the order: the entry is called only after Has has accepted it. The result is
  // false both for a missing entry and for a non-zero return.
  bool ServerAddress(bt_bdaddr_t* address) override {
    return Has(&bt_hal_peer_control_t::server_address,
               offsetof(bt_hal_peer_control_t, server_address)) &&
           BenchStep("peer_control.server_address",
                     table_->server_address(address)) == 0;
  }

  // Asks twice: a call with no buffer gives the number of elements, a second one fills a buffer of
  // that size. An empty result can mean a missing entry, a failure or an empty database.
  std::vector<btgatt_db_element_t> ServerDatabase() override {
    if (!Has(&bt_hal_peer_control_t::server_database,
             offsetof(bt_hal_peer_control_t, server_database))) {
      return {};
    }
    const int n = BenchStep("peer_control.server_database",
                            table_->server_database(nullptr, 0));
    // The count comes from the module, so it is bounded before memory is allocated for it; 4096 is
    // still accepted, 4097 gives an empty result.
    if (n <= 0 || n > 4096) return {};
    std::vector<btgatt_db_element_t> db(static_cast<size_t>(n));
    const int again = BenchStep("peer_control.server_database",
                                table_->server_database(db.data(), n));
    // The database may have changed between the calls. With n = 12, a second answer of 10 trims
    // the vector to 10, a negative one empties it, and 15 leaves the 12 elements there was room
    // for.
    if (again < n) db.resize(again > 0 ? static_cast<size_t>(again) : 0);
    return db;
  }

  int ServerMtu() override {
    return Has(&bt_hal_peer_control_t::server_mtu,
               offsetof(bt_hal_peer_control_t, server_mtu))
               ? BenchStep("peer_control.server_mtu", table_->server_mtu())
               : -ENOSYS;
  }

  uint16_t Find(bt_peer_role_t role) override {
    if (!Has(&bt_hal_peer_control_t::find_attribute,
             offsetof(bt_hal_peer_control_t, find_attribute))) {
      return 0;
    }
    // The entry returns an int, so the range is tested before narrowing: 0x10003 would otherwise
    // turn into handle 3. Negative and oversized results both become 0, the "none" of the
    // interface.
    const int handle =
        BenchStep("peer_control.find_attribute", table_->find_attribute(role));
    return handle > 0 && handle <= 0xFFFF ? static_cast<uint16_t>(handle) : 0;
  }

  int Notify(uint16_t handle, const std::vector<uint8_t>& value,
             bool indicate) override {
    if (!Has(&bt_hal_peer_control_t::notify,
             offsetof(bt_hal_peer_control_t, notify))) {
      return -ENOSYS;
    }
    return BenchStep(
        "peer_control.notify",
        table_->notify(handle, value.data(), value.size(), indicate ? 1 : 0));
  }

  bool ChangeDatabase() override {
    return Has(&bt_hal_peer_control_t::change_database,
               offsetof(bt_hal_peer_control_t, change_database)) &&
           BenchStep("peer_control.change_database",
                     table_->change_database()) == 0;
  }

  int DropLink() override {
    return Has(&bt_hal_peer_control_t::drop_link,
               offsetof(bt_hal_peer_control_t, drop_link))
               ? BenchStep("peer_control.drop_link", table_->drop_link())
               : -ENOSYS;
  }

  bool FailNextRequest(uint8_t error) override {
    return Has(&bt_hal_peer_control_t::fail_next_request,
               offsetof(bt_hal_peer_control_t, fail_next_request)) &&
           BenchStep("peer_control.fail_next_request",
                     table_->fail_next_request(error)) == 0;
  }

  bool HoldAnswers(bool hold) override {
    return Has(&bt_hal_peer_control_t::hold_answers,
               offsetof(bt_hal_peer_control_t, hold_answers)) &&
           BenchStep("peer_control.hold_answers",
                     table_->hold_answers(hold ? 1 : 0)) == 0;
  }

  // Callers can tell the outcomes apart by sign: a missing entry gives the negative -ENOSYS, while
  // the entry's own result is passed on unchanged.
  int Cccd(uint16_t handle) override {
    return Has(&bt_hal_peer_control_t::cccd_value,
               offsetof(bt_hal_peer_control_t, cccd_value))
               ? BenchStep("peer_control.cccd_value",
                           table_->cccd_value(handle))
               : -ENOSYS;
  }

  // The first call only measures, and 4096 spare bytes allow for requests logged before the second
  // call copies the text.
  std::string Received() override {
    if (!Has(&bt_hal_peer_control_t::received,
             offsetof(bt_hal_peer_control_t, received))) {
      return std::string();
    }
    // The log may grow between the two calls: take what fits.
    std::string text(
        BenchStep("peer_control.received", table_->received(nullptr, 0)) + 4096,
        '\0');
    const size_t length = BenchStep("peer_control.received",
                                    table_->received(&text[0], text.size()));
    // A length that reaches the buffer's size means not all of it fitted, and then all but the
    // last byte is kept. If the first call says 100, the buffer has 4196 bytes: a second answer of
    // 300 keeps 300, one of 5000 keeps 4195.
    text.resize(length < text.size() ? length : text.size() - 1);
    return text;
  }

  int Confirmations() override {
    return Has(&bt_hal_peer_control_t::confirmations,
               offsetof(bt_hal_peer_control_t, confirmations))
               ? BenchStep("peer_control.confirmations",
                           table_->confirmations())
               : -ENOSYS;
  }

  bool DiscoverableDevice(bt_bdaddr_t* address, std::string* why_not) override {
    return BenchAddress(&bt_hal_peer_control_t::discoverable_device,
                        offsetof(bt_hal_peer_control_t, discoverable_device),
                        "discoverable_device", "device in range", address,
                        why_not);
  }

  bool AbsentDevice(bt_bdaddr_t* address, std::string* why_not) override {
    return BenchAddress(&bt_hal_peer_control_t::absent_device,
                        offsetof(bt_hal_peer_control_t, absent_device),
                        "absent_device", "address where nobody answers",
                        address, why_not);
  }

  // Only a return of exactly 1 counts as "folded" and yields the reason; 0 and error codes both
  // end in an empty string, which callers read as "can be carried".
  std::string FoldedAttError(uint8_t error) override {
    if (!Has(&bt_hal_peer_control_t::att_error_folded,
             offsetof(bt_hal_peer_control_t, att_error_folded))) {
      return std::string();
    }
    char why[512] = {0};
    if (BenchStep("peer_control.att_error_folded",
                  table_->att_error_folded(error, why, sizeof(why))) != 1)
      return std::string();
    // The loop below stops at a zero byte, so one is forced into the last place in case the module
    // filled the whole buffer.
    why[sizeof(why) - 1] = '\0';
    // Module text: printable ASCII kept, every other byte escaped.
    std::string text;
    for (const char* c = why; *c != '\0'; ++c) {
      // Where char is signed, a byte such as 0xE9 would be negative and print as ffffffe9; the
      // cast keeps it at two digits.
      const unsigned char byte = static_cast<unsigned char>(*c);
      // The backslash is escaped as well, as \x5c, so that an escape in the output cannot be
      // confused with text the module wrote itself.
      if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
        text += *c;
      } else {
        char escaped[8];
        snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
        text += escaped;
      }
    }
    return text;
  }

  // A failure and an empty value look the same to the caller, since both give an empty vector. A
  // reported length above the 1024-byte buffer is cut to 1024, so the resize never adds bytes that
  // were not read.
  std::vector<uint8_t> Value(uint16_t handle) override {
    if (!Has(&bt_hal_peer_control_t::attribute_value,
             offsetof(bt_hal_peer_control_t, attribute_value))) {
      return {};
    }
    std::vector<uint8_t> value(1024);
    const int n =
        BenchStep("peer_control.attribute_value",
                  table_->attribute_value(handle, value.data(), value.size()));
    value.resize(n > 0 ? std::min<size_t>(static_cast<size_t>(n), value.size())
                       : 0);
    return value;
  }

  bool FailLaterRequest(int skip, uint8_t error) override {
    return Has(&bt_hal_peer_control_t::fail_later_request,
               offsetof(bt_hal_peer_control_t, fail_later_request)) &&
           table_->fail_later_request(skip, error) == 0;
  }

  bool IgnoreNextRequest() override {
    return Has(&bt_hal_peer_control_t::ignore_next_request,
               offsetof(bt_hal_peer_control_t, ignore_next_request)) &&
           table_->ignore_next_request() == 0;
  }

  int AttTimeoutMs() override {
    if (!Has(&bt_hal_peer_control_t::att_timeout_ms,
             offsetof(bt_hal_peer_control_t, att_timeout_ms))) {
      return BTGATT_ATT_TIMEOUT_MS;
    }
    // A module's own figure, kept within the contract's.
    const int ms = table_->att_timeout_ms();
    // Zero, negative and too large figures are replaced by the contract's timeout, so callers get
    // a positive wait that is no longer than that.
    return ms > 0 && ms <= BTGATT_ATT_TIMEOUT_MS ? ms : BTGATT_ATT_TIMEOUT_MS;
  }

 private:
  // An address the test bench promises through `entry` (named `name`, it
  // gives `what`); false with *why_not set when the table lacks the entry or
  // the bench has none.
  bool BenchAddress(int (*bt_hal_peer_control_t::*entry)(bt_bdaddr_t*),
                    size_t offset, const char* name, const char* what,
                    bt_bdaddr_t* address, std::string* why_not) {
    // The entry is a pointer to a table member, which lets DiscoverableDevice and AbsentDevice
    // share this code. *why_not is written only on the two failing paths.
    if (!Has(entry, offset)) {
      *why_not = std::string("the module's peer control table has no ") + name +
                 ", so it names no " + what;
      return false;
    }
    const int r = BenchStep((std::string("peer_control.") + name).c_str(),
                            (table_->*entry)(address));
    // Anything but 0 is a refusal, whatever its sign, and the number goes into the reason.
    if (r == 0) return true;
    *why_not = std::string("the module's surroundings have no ") + what + " (" +
               name + " returned " + std::to_string(r) + ")";
    return false;
  }

  // Whether the entry at `offset` lies within the table and is set.
  template <typename Entry>
  bool Has(Entry bt_hal_peer_control_t::*entry, size_t offset) const {
    // The size is compared first because an older or smaller table may end before this member, and
    // reading it would then run past the table. With 8-byte pointers, an entry at offset 24 needs
    // a size of at least 32.
    return table_->size >= offset + sizeof(table_->*entry) &&
           table_->*entry != nullptr;
  }

  const bt_hal_peer_control_t* table_;
};

}  // namespace

// Callers must test for null, and *why_not is set only in that case. The size is checked before a
// driver exists; entries beyond the minimum are left to Has, one at a time, so a module may offer
// just some of them.
std::unique_ptr<PeerDriver> PeerDriverForLoadedModule(std::string* why_not) {
  const auto* table = static_cast<const bt_hal_peer_control_t*>(
      bt_hal_loaded_module_symbol(BT_HAL_PEER_CONTROL_SYMBOL_NAME));
  if (table == nullptr) {
    *why_not =
        "the module exports no peer control table "
        "(" BT_HAL_PEER_CONTROL_SYMBOL_NAME
        "), so no remote GATT server can be driven";
    return nullptr;
  }
  if (table->size < BT_HAL_PEER_CONTROL_MIN_SIZE) {
    *why_not = "the module's peer control table is " +
               std::to_string(table->size) + " bytes, smaller than the " +
               std::to_string(BT_HAL_PEER_CONTROL_MIN_SIZE) + " needed";
    return nullptr;
  }
  return std::unique_ptr<PeerDriver>(new ControlTableDriver(table));
}

// Taking the smaller of the two lengths keeps the end iterator inside the vector: of 5 stored
// bytes, n = 3 gives 3 and n = 8 gives 5.
std::vector<uint8_t> WrittenPart(const std::vector<uint8_t>& stored, size_t n) {
  return std::vector<uint8_t>(
      stored.begin(),
      stored.begin() + static_cast<std::ptrdiff_t>(std::min(n, stored.size())));
}

}  // namespace bt_surface
