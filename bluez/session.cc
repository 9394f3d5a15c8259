/*
 * Carries the traffic between callers' threads and the Bluetooth stack over one sd-bus connection
 * that a single thread drives. An operation enters through Post, which queues it and writes to an
 * eventfd; Run takes the queue, runs due timers, processes bus messages and then sleeps in poll
 * until the eventfd, the bus or the next deadline wakes it. Calls to the stack leave through Call,
 * and their replies arrive during bus processing, from where Deliver and its GATT variants pass
 * results to the caller's callbacks. Start has to succeed before Post is of use, and after Stop
 * the bus thread takes the connection down itself.
 */
#include "session.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "adapter.h"
#include "agent.h"
#include "gatt.h"
#include "platform/log.h"
#include "platform/mutex.h"

namespace bt_bluez {

namespace {

// What one pending call carries until its reply.
struct PendingCall {
  Session* session;
  std::string what;
  Session::Reply reply;
};

// A call that times out takes the error branch too, because sd-bus then hands over an error
// message that it builds itself. The reply function may use `m` only while it runs, unless it
// takes a reference.
int OnCallReply(sd_bus_message* m, void* userdata,
                sd_bus_error* /*ret_error*/) {
  auto* call = static_cast<PendingCall*>(userdata);
  if (sd_bus_message_is_method_error(m, nullptr)) {
    const sd_bus_error* error = sd_bus_message_get_error(m);
    // Both fields of a D-Bus error may be null, and a null pointer must not reach %s.
    LOG_WARN(kLogTag, "%s failed: %s: %s", call->what.c_str(),
             error != nullptr && error->name != nullptr ? error->name
                                                        : "(no error name)",
             error != nullptr && error->message != nullptr ? error->message
                                                           : "(no message)");
    if (call->reply) call->reply(m, error);
  } else if (call->reply) {
    call->reply(m, nullptr);
  }
  return 0;
}

// sd-bus runs this when it frees the call's slot, so the PendingCall is released after a reply and
// also when the connection goes first.
void DestroyPendingCall(void* userdata) {
  delete static_cast<PendingCall*>(userdata);
}

// Uses the monotonic clock because sd_bus_get_timeout gives its deadline on that clock, which lets
// Run subtract one from the other. 2 s and 500000 ns give 2000500.
uint64_t NowMicros() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u +
         static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

// Copies the settings but keeps only the pointer to the callbacks, so that record must stay valid
// for as long as Deliver may use it.
Session::Session(const Settings& settings, const bt_callbacks_t* callbacks)
    : settings_(settings), callbacks_(callbacks) {}

// The bus thread must have been joined or detached by now, since destroying a joinable std::thread
// ends the process. Run leaves bus_ null, so the close here serves a Start that opened the bus but
// got no thread.
Session::~Session() {
  if (bus_ != nullptr) sd_bus_close_unref(bus_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

bt_status_t Session::Start() {
  // Non-blocking because Run reads the descriptor after each poll, even when a timer or the bus
  // ended the wait and the counter is zero.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    LOG_ERROR(kLogTag, "init: cannot create the wake-up descriptor: %s",
              strerror(errno));
    return BT_STATUS_NOMEM;
  }
  // Read for the log line only; sd-bus looks at the variable itself.
  const char* address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const int r = sd_bus_open_system(&bus_);
  if (r < 0) {
    LOG_ERROR(kLogTag,
              "init: cannot connect to the system bus (%s): %s; is the D-Bus "
              "system bus "
              "running?",
              address != nullptr && *address != '\0' ? address
                                                     : "the default address",
              strerror(-r));
    bus_ = nullptr;
    return BT_STATUS_NOT_READY;
  }
  try {
    thread_ = std::thread(&Session::Run, this);
  } catch (const std::system_error& e) {
    LOG_ERROR(kLogTag, "init: cannot start the bus thread: %s", e.what());
    return BT_STATUS_NOMEM;
  }
  platform::MutexLock lock(mutex_);
  // A comeback window ends the wait itself (StartMissed).
  const uint32_t bound = std::max(settings_.timeout_ms, settings_.comeback_ms);
  // The longer of the two settings bounds the wait: with timeout_ms 3000 and comeback_ms 8000 it
  // is 8000 ms.
  const bool done =
      changed_.WaitFor(mutex_, std::chrono::milliseconds(bound),
                       [this]() REQUIRES(mutex_) { return start_done_; });
  if (!done) {
    LOG_ERROR(kLogTag,
              "init: the Bluetooth stack (%s) did not answer within %u ms; is "
              "bluetoothd "
              "running? (BT_BLUEZ_TIMEOUT_MS sets the bound)",
              kService, bound);
    // The bus thread goes on running after this return, so the session still needs Stop before it
    // can be destroyed.
    return BT_STATUS_NOT_READY;
  }
  return start_status_;
}

void Session::StartMissed(bt_status_t status) {
  const uint32_t window = settings_.comeback_ms;
  if (status != BT_STATUS_NOT_READY || window == 0) {
    FinishStart(status);
    return;
  }
  // The stack was here before in this process and is restarting: it
  // announces itself (NameOwnerChanged) and its adapter
  // (InterfacesAdded), and each lists the objects again.
  LOG_INFO(kLogTag,
           "init: waiting up to %u ms for the Bluetooth stack to come back",
           window);
  awaiting_start_ = true;
  After(window, [this, window] {
    // Timers are not cancelled, so one that fires after the wait has ended finds the flag down and
    // does nothing.
    if (!awaiting_start_) return;
    awaiting_start_ = false;
    LOG_ERROR(kLogTag,
              "init: the Bluetooth stack (%s) and its adapter did not come "
              "back within %u ms (half the report bound, "
              "BT_REPORT_TIMEOUT_MS)",
              kService, window);
    FinishStart(BT_STATUS_NOT_READY);
  });
}

void Session::FinishStart(bt_status_t status) {
  platform::MutexLock lock(mutex_);
  // The first result stands. LoseBus calls this at any time in the session's life, and after the
  // bring-up it must change nothing.
  if (start_done_) return;
  start_done_ = true;
  start_status_ = status;
  changed_.NotifyAll();
}

bt_status_t Session::Post(const char* operation, Request request) {
  {
    platform::MutexLock lock(mutex_);
    if (stopping_) {
      LOG_WARN(kLogTag, "%s refused: the bridge is shutting down", operation);
      return BT_STATUS_NOT_READY;
    }
    if (!stack_present_) {
      LOG_WARN(kLogTag,
               "%s refused: the Bluetooth stack has no adapter at the moment "
               "(it left the "
               "bus or the adapter was removed)",
               operation);
      return BT_STATUS_NOT_READY;
    }
    // The caller's first operation comes after init has returned: from
    // then on callbacks may be delivered (a change before it is not
    // reported).
    delivering_ = true;
    // Queued under the same lock as the stopping_ check, so no request can slip in after Stop has
    // emptied the queue.
    requests_.push_back(std::move(request));
  }
  const uint64_t one = 1;
  // Written after the request is queued: a wake-up that came first could be consumed while the
  // queue was still empty, and the request would then wait for some other event.
  ssize_t written = write(wake_fd_, &one, sizeof(one));
  (void)written;  // a full counter already wakes the thread
  return BT_STATUS_SUCCESS;
}

bool Session::Stop() {
  bool outside;
  {
    platform::MutexLock lock(mutex_);
    stopping_ = true;
    delivering_ = false;
    gatt_callbacks_ = nullptr;
    // Requests that have not been taken yet are destroyed without being run, and their callers are
    // not told.
    requests_.clear();
    // Deliver checks stopping_ and sets in_callback_ in one locked section. So either it sees the
    // stop and delivers nothing, or this line sees the callback and the result is false.
    outside = !in_callback_ && std::this_thread::get_id() != thread_.get_id();
    // Ends a wait in AwaitKnown early.
    changed_.NotifyAll();
  }
  const uint64_t one = 1;
  ssize_t written = write(wake_fd_, &one, sizeof(one));
  (void)written;
  return outside;
}

void Session::SetGattCallbacks(const btgatt_callbacks_t* callbacks) {
  platform::MutexLock lock(mutex_);
  gatt_callbacks_ = callbacks;
}

bool Session::GattStarted() {
  platform::MutexLock lock(mutex_);
  return gatt_callbacks_ != nullptr;
}

bool Session::KnowsDevice(const bt_bdaddr_t& address) {
  platform::MutexLock lock(mutex_);
  // Without a stack every device is unknown; Post says why.
  return !stack_present_ || known_addresses_.count(AddressText(address)) != 0;
}

void Session::MirrorClient(int client_if, bool known) {
  platform::MutexLock lock(mutex_);
  if (known) {
    known_clients_.insert(client_if);
  } else {
    known_clients_.erase(client_if);
  }
}

bool Session::KnowsClient(int client_if) {
  platform::MutexLock lock(mutex_);
  return known_clients_.count(client_if) != 0;
}

void Session::MirrorConnection(int conn_id, int client_if,
                               const bt_bdaddr_t& address, bool open) {
  platform::MutexLock lock(mutex_);
  if (open) {
    known_connections_[conn_id] = MirroredConnection{client_if, address};
  } else {
    known_connections_.erase(conn_id);
  }
}

void Session::MirrorRequest(int trans_id, int conn_id, bool outstanding) {
  platform::MutexLock lock(mutex_);
  if (outstanding) {
    outstanding_requests_[trans_id] = conn_id;
  } else {
    outstanding_requests_.erase(trans_id);
  }
}

// Finds and erases under one lock, so of two threads answering the same trans_id only one gets
// true. A wrong conn_id leaves the entry for the right one.
bool Session::TakeRequest(int trans_id, int conn_id) {
  platform::MutexLock lock(mutex_);
  auto it = outstanding_requests_.find(trans_id);
  if (it == outstanding_requests_.end() || it->second != conn_id) return false;
  outstanding_requests_.erase(it);
  return true;
}

bool Session::MirrorIndication(int conn_id, bool pending) {
  platform::MutexLock lock(mutex_);
  if (!pending) {
    indicating_.erase(conn_id);
    return true;
  }
  // The insertion is itself the test: the first call for conn_id 3 adds it and returns true, a
  // second one finds it there and returns false until the slot is freed.
  return indicating_.insert(conn_id).second;
}

bool Session::KnowsConnection(int conn_id) {
  platform::MutexLock lock(mutex_);
  return known_connections_.count(conn_id) != 0;
}

int Session::ConnectionOf(int client_if, const bt_bdaddr_t& address) {
  platform::MutexLock lock(mutex_);
  for (const auto& entry : known_connections_) {
    if (entry.second.client_if == client_if &&
        memcmp(entry.second.address.address, address.address, 6) == 0) {
      return entry.first;
    }
  }
  // Zero can stand for no connection because next_conn_id starts at 1.
  return 0;
}

void Session::MirrorAdd(const bt_bdaddr_t& address) {
  std::string text = AddressText(address);
  platform::MutexLock lock(mutex_);
  known_addresses_.insert(std::move(text));
  changed_.NotifyAll();
}

// Must not be called on the bus thread, which is the one that runs MirrorAdd: it would wait for
// itself until the timeout. The second lookup is needed because the wait also ends when the
// session stops.
bool Session::AwaitKnown(const bt_bdaddr_t& address, uint64_t timeout_ms) {
  const std::string text = AddressText(address);
  platform::MutexLock lock(mutex_);
  return changed_.WaitFor(mutex_, std::chrono::milliseconds(timeout_ms),
                          [this, &text]() REQUIRES(mutex_) {
                            return stopping_ ||
                                   known_addresses_.count(text) != 0;
                          }) &&
         known_addresses_.count(text) != 0;
}

void Session::MirrorRemove(const bt_bdaddr_t& address) {
  const std::string text = AddressText(address);
  platform::MutexLock lock(mutex_);
  known_addresses_.erase(text);
}

void Session::MirrorClear() {
  platform::MutexLock lock(mutex_);
  known_addresses_.clear();
  bond_flags_.clear();
}

// Reading and changing happen under one lock, so a caller can tell from the returned bits whether
// it was the one to make the change. Clearing comes before setting, so a bit named in both ends up
// set: from 6, clear 4 and set 1 gives 3, and 6 is returned. A device without flags has no entry.
unsigned Session::ChangeBondFlags(const bt_bdaddr_t& address, unsigned set,
                                  unsigned clear) {
  const std::string text = AddressText(address);
  platform::MutexLock lock(mutex_);
  auto it = bond_flags_.find(text);
  const unsigned before = it != bond_flags_.end() ? it->second : 0;
  const unsigned after = (before & ~clear) | set;
  if (after == 0) {
    if (it != bond_flags_.end()) bond_flags_.erase(it);
  } else {
    bond_flags_[text] = after;
  }
  return before;
}

unsigned Session::BondFlags(const bt_bdaddr_t& address) {
  const std::string text = AddressText(address);
  platform::MutexLock lock(mutex_);
  auto it = bond_flags_.find(text);
  return it != bond_flags_.end() ? it->second : 0;
}

// Takes no lock and wakes nobody, which is enough on the bus thread, as Run works out its sleep
// afterwards. Timers with equal deadlines run in the order they were added.
void Session::After(uint64_t ms, std::function<void()> fn) {
  timers_.emplace(NowMicros() + ms * 1000u, std::move(fn));
}

void Session::RunTimers() {
  // Read once, so a timer that sets itself again for a later time waits for another pass instead
  // of holding the loop.
  const uint64_t now = NowMicros();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    // Moved out and erased before it runs, because the function may call After and change timers_.
    std::function<void()> fn = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    fn();
    platform::MutexLock lock(mutex_);
    if (stopping_) return;
  }
}

// Gives poll its timeout, where -1 means no limit. Rounds up: 1500 us left become 2 ms, whereas 1
// ms would wake the thread too early and have it spin with a zero timeout until the deadline.
int Session::NextTimerMs() {
  if (timers_.empty()) return -1;
  const uint64_t now = NowMicros();
  const uint64_t at = timers_.begin()->first;
  return at <= now ? 0 : static_cast<int>((at - now + 999) / 1000);
}

void Session::SetStackPresent(bool present) {
  platform::MutexLock lock(mutex_);
  stack_present_ = present;
}

bool Session::StackPresent() {
  platform::MutexLock lock(mutex_);
  return stack_present_;
}

void Session::Deliver(const std::function<void(const bt_callbacks_t&)>& call) {
  const bt_callbacks_t* callbacks;
  {
    platform::MutexLock lock(mutex_);
    if (!delivering_ || stopping_ || callbacks_ == nullptr) return;
    callbacks = callbacks_;
    in_callback_ = true;
  }
  // Runs without the lock so that the callback may call Post, Stop or any other method that takes
  // the mutex.
  call(*callbacks);
  platform::MutexLock lock(mutex_);
  in_callback_ = false;
}

void Session::DeliverClient(
    const std::function<void(const btgatt_client_callbacks_t&)>& call) {
  const btgatt_client_callbacks_t* callbacks;
  {
    platform::MutexLock lock(mutex_);
    if (!delivering_ || stopping_ || gatt_callbacks_ == nullptr ||
        gatt_callbacks_->client == nullptr) {
      return;
    }
    // Only the pointer is taken under the lock, so the record has to outlive a callback already
    // under way, even if Stop clears gatt_callbacks_ meanwhile.
    callbacks = gatt_callbacks_->client;
    in_callback_ = true;
  }
  call(*callbacks);
  platform::MutexLock lock(mutex_);
  in_callback_ = false;
}

void Session::DeliverServer(
    const std::function<void(const btgatt_server_callbacks_t&)>& call) {
  const btgatt_server_callbacks_t* callbacks;
  {
    platform::MutexLock lock(mutex_);
    if (!delivering_ || stopping_ || gatt_callbacks_ == nullptr ||
        gatt_callbacks_->server == nullptr) {
      return;
    }
    callbacks = gatt_callbacks_->server;
    in_callback_ = true;
  }
  call(*callbacks);
  platform::MutexLock lock(mutex_);
  in_callback_ = false;
}

// Reports the outcome through `reply` and never by return value. When the call cannot be built or
// sent, `reply` runs before Call returns, with a null message, so callers must have their state
// ready beforehand.
void Session::Call(const std::string& path, const char* iface,
                   const char* member, const std::string& what,
                   const Append& append, Reply reply, uint64_t timeout_ms) {
  sd_bus_message* m = nullptr;
  // Without a connection (it is being opened again) the call fails as the
  // bus would fail it.
  int r = bus_ == nullptr
              ? -ENOTCONN
              : sd_bus_message_new_method_call(bus_, &m, kService, path.c_str(),
                                               iface, member);
  if (r >= 0 && append) r = append(m);
  sd_bus_slot* slot = nullptr;
  auto* pending = new PendingCall{this, what, std::move(reply)};
  if (r >= 0) {
    const uint64_t ms = timeout_ms != 0 ? timeout_ms : settings_.timeout_ms;
    r = sd_bus_call_async(bus_, &slot, m, OnCallReply, pending, ms * 1000u);
  }
  sd_bus_message_unref(m);
  if (r < 0) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_error_set_errno(&error, r);
    LOG_WARN(kLogTag, "%s failed: cannot send the call: %s", what.c_str(),
             strerror(-r));
    if (pending->reply) pending->reply(nullptr, &error);
    sd_bus_error_free(&error);
    // No slot owns the record on this path, so it is freed by hand; after a successful send
    // DestroyPendingCall does it.
    delete pending;
    return;
  }
  sd_bus_slot_set_destroy_callback(slot, DestroyPendingCall);
  // A floating slot belongs to the bus. This must come before the unref, since dropping the last
  // reference to an ordinary slot would cancel the call.
  sd_bus_slot_set_floating(slot, 1);
  sd_bus_slot_unref(slot);
}

void Session::SetProperty(const std::string& path, const char* iface,
                          const char* name, char type, bool flag,
                          const std::string& text, Reply reply) {
  // The interface name must begin with "org.bluez.", as that many characters are skipped:
  // "org.bluez.Adapter1" and "Powered" give "Set Adapter1.Powered".
  const std::string what =
      std::string("Set ") + (iface + strlen("org.bluez.")) + "." + name;
  Call(
      path, kPropertiesIface, "Set", what,
      [=](sd_bus_message* m) {
        // D-Bus booleans are passed to sd-bus as int. Any type other than 'b' is sent as a string
        // from `text`, and `flag` is then ignored.
        if (type == 'b')
          return sd_bus_message_append(m, "ssv", iface, name, "b",
                                       flag ? 1 : 0);
        return sd_bus_message_append(m, "ssv", iface, name, "s", text.c_str());
      },
      std::move(reply));
}

void Session::SetUint32Property(const std::string& path, const char* iface,
                                const char* name, uint32_t value, Reply reply) {
  const std::string what =
      std::string("Set ") + (iface + strlen("org.bluez.")) + "." + name;
  Call(
      path, kPropertiesIface, "Set", what,
      [=](sd_bus_message* m) {
        return sd_bus_message_append(m, "ssv", iface, name, "u", value);
      },
      std::move(reply));
}

void Session::GetAllProperties(const std::string& path, const char* iface,
                               Reply reply) {
  const std::string what =
      std::string("GetAll ") + (iface + strlen("org.bluez.")) + " of " + path;
  Call(
      path, kPropertiesIface, "GetAll", what,
      [=](sd_bus_message* m) { return sd_bus_message_append(m, "s", iface); },
      std::move(reply));
}

void Session::GetProperty(const std::string& path, const char* iface,
                          const char* name, Reply reply) {
  const std::string what =
      std::string("Get ") + (iface + strlen("org.bluez.")) + "." + name;
  Call(
      path, kPropertiesIface, "Get", what,
      [=](sd_bus_message* m) {
        return sd_bus_message_append(m, "ss", iface, name);
      },
      std::move(reply));
}

// Repeats until sd-bus reports nothing left, because it may hold messages it has already read from
// the socket, which poll would not announce. Stopping is checked after each step, as a handler may
// have run a callback that called Stop.
void Session::ProcessBus() {
  for (;;) {
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) {
      LoseBus(r);
      return;
    }
    if (r == 0) return;
    platform::MutexLock lock(mutex_);
    if (stopping_) return;
  }
}

void Session::LoseBus(int error) {
  LOG_ERROR(kLogTag,
            "lost the connection to the system bus: %s; connecting again",
            strerror(-error));
  bus_lost_ = true;
  LoseAdapter(this, "the system bus connection was lost");
  FinishStart(BT_STATUS_NOT_READY);
  // Exported objects belong to the old connection: they are withdrawn and
  // exported again on the new one.
  UnexportGatt(this);
  DropAgent(this, true);
  sd_bus_close_unref(bus_);
  // From here Call fails at once with ENOTCONN, and bus_lost_ keeps Run from processing or polling
  // the connection until Reconnect has a new one.
  bus_ = nullptr;
  reconnect_delay_ms_ = 100;
  After(reconnect_delay_ms_, [this] { Reconnect(); });
}

void Session::Reconnect() {
  sd_bus* bus = nullptr;
  const int r = sd_bus_open_system(&bus);
  if (r < 0) {
    // Doubles up to the limit: 100, 200, 400, 800, 1600, 3200, then 5000, since 6400 is over it.
    reconnect_delay_ms_ =
        reconnect_delay_ms_ * 2 > 5000 ? 5000 : reconnect_delay_ms_ * 2;
    LOG_WARN(
        kLogTag,
        "cannot connect to the system bus again: %s; next attempt in %u ms",
        strerror(-r), static_cast<unsigned>(reconnect_delay_ms_));
    After(reconnect_delay_ms_, [this] { Reconnect(); });
    return;
  }
  LOG_INFO(kLogTag, "connected to the system bus again");
  bus_ = bus;
  bus_lost_ = false;
  // Same order as at the start of Run: with the subscription in place first, a change that happens
  // while the objects are being listed is still seen.
  Subscribe();
  ListObjects(false);
}

void Session::Run() {
  Subscribe();
  ListObjects(true);
  for (;;) {
    std::deque<Request> requests;
    {
      platform::MutexLock lock(mutex_);
      if (stopping_) break;
      // Taken out in one go so that the requests run without the lock, and callers can go on
      // queueing.
      requests.swap(requests_);
    }
    for (Request& request : requests) {
      request();
      // Frees what the request captured before the next one runs.
      request = nullptr;
    }
    RunTimers();
    if (!bus_lost_) ProcessBus();
    {
      platform::MutexLock lock(mutex_);
      if (stopping_) break;
      // Skips the sleep when a request came in during the work above.
      if (!requests_.empty()) continue;
    }
    struct pollfd fds[2];
    fds[0] = {wake_fd_, POLLIN, 0};
    int count = 1;
    int timeout_ms = NextTimerMs();
    if (!bus_lost_) {
      fds[1] = {sd_bus_get_fd(bus_),
                static_cast<short>(sd_bus_get_events(bus_)), 0};
      count = 2;
      uint64_t until = 0;
      // UINT64_MAX means that sd-bus has no deadline. Any other value is an absolute time, hence
      // the subtraction.
      if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
        const uint64_t now = NowMicros();
        const int bus_ms =
            until <= now ? 0 : static_cast<int>((until - now + 999) / 1000);
        // The earlier deadline wins, and -1 counts as none: a timer in 40 ms and a bus deadline in
        // 25 ms give 25.
        if (timeout_ms < 0 || bus_ms < timeout_ms) timeout_ms = bus_ms;
      }
    }
    if (poll(fds, count, timeout_ms) < 0 && errno != EINTR) {
      LOG_ERROR(kLogTag, "bus thread: poll failed: %s", strerror(errno));
    }
    uint64_t value;
    // Resets the counter before the loop takes the queue again. Post queues before it writes, so
    // any wake-up consumed here has its request already waiting.
    ssize_t got = read(wake_fd_, &value, sizeof(value));
    (void)got;
  }
  // The connection ends with the thread. Floating slots (pending calls,
  // matches) are released with it, without their handlers running.
  timers_.clear();
  if (bus_ != nullptr) ClearGatt(this);
  // Also done when the bus is lost, unlike ClearGatt, which is called only while there is a
  // connection.
  DropAgent(this, true);
  sd_bus_close_unref(bus_);
  // Keeps the destructor from closing the connection a second time.
  bus_ = nullptr;
  {
    platform::MutexLock lock(mutex_);
    changed_.NotifyAll();
  }
  thread_end_->Signal();
}

}  // namespace bt_bluez
