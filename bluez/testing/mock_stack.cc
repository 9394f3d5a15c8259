/*
 * Gives tests a private D-Bus daemon with a Python mock of the Bluetooth stack on it, each run as
 * a child process. Start makes a temporary directory, writes the bus configuration there, starts
 * the daemon and points DBUS_SYSTEM_BUS_ADDRESS at it, so later system bus connections of this
 * process and its children go to the private bus. The control methods then open a short connection
 * each and call the mock, mostly through CallOnBus. The object owns the child pids and the
 * directory, and its destructor stops the children, the bus last, before removing the files.
 */
#include "mock_stack.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#ifndef BT_BLUEZ_TESTING_DIR
#error "BT_BLUEZ_TESTING_DIR must name bluez/testing"
#endif

namespace bt_bluez_test {
namespace {

constexpr char kPython[] = "/usr/bin/python3";

// Starts `argv` with its output in `log`; returns the child's pid or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  // The pointers refer to the strings in `argv`, which outlives the exec call. execv needs the
  // closing null and does not modify the strings, hence the cast.
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  // Both the parent and a failed fork (-1) leave here; only the child, which sees 0, goes on.
  if (pid != 0) return pid;
  // Append mode lets several children share one log, as the mock and the program waiting for it
  // do, without overwriting each other.
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  execv(args[0], args.data());
  // Reached only when execv failed. The child must not return into the test program as a second
  // copy of it, and _exit also avoids running the parent's exit handlers and flushing its copied
  // buffers.
  _exit(127);
}

// Waits up to `timeout` for `pid` to end; returns its status or -1.
int WaitFor(pid_t pid, std::chrono::milliseconds timeout) {
  // waitpid has no time limit, so it is polled every 5 ms against a steady clock, which changes of
  // the system time do not move.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    // -1 stands for a timeout as well as for a pid that cannot be waited for. The deadline is
    // looked at after waitpid, so a child that has already ended is reaped even with no time left.
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A file that does not exist yet reads as an empty string, which lets StartOtherDiscoverer poll a
// log before the child has created it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

MockStack::~MockStack() {
  // The bus goes last, so its clients can still shut down in an orderly way while it runs.
  Stop(&other_pid_);
  Stop(&mock_pid_);
  Stop(&bus_pid_);
  // rmdir removes only an empty directory, so each file made during the run must be in this list.
  // A new log file needs its name added here.
  if (!dir_.empty()) {
    for (const char* name :
         {"bus", "bus.conf", "bus.log", "mock.log", "other.log"}) {
      unlink((dir_ + "/" + name).c_str());
    }
    rmdir(dir_.c_str());
  }
}

void MockStack::Stop(pid_t* pid) {
  // kill treats 0 and negative pids as process groups or as all processes, so they must not get
  // through.
  if (*pid <= 0) return;
  kill(*pid, SIGTERM);
  // A child gets 3 seconds to act on SIGTERM before SIGKILL ends it. The second wait reaps it, so
  // that no zombie is left.
  if (WaitFor(*pid, std::chrono::seconds(3)) == -1) {
    kill(*pid, SIGKILL);
    WaitFor(*pid, std::chrono::seconds(3));
  }
  *pid = -1;
}

bool MockStack::Start(const std::string& params, bool with_mock,
                      std::string* error) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a string constant.
  char pattern[] = "/tmp/bt-bluez-test.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    *error =
        std::string("cannot make a temporary directory: ") + strerror(errno);
    return false;
  }
  dir_ = pattern;
  address_ = "unix:path=" + dir_ + "/bus";
  std::string conf = ReadFile(std::string(BT_BLUEZ_TESTING_DIR) + "/bus.conf");
  const size_t at = conf.find("@ADDRESS@");
  if (at == std::string::npos) {
    *error = "bus.conf has no @ADDRESS@";
    return false;
  }
  conf.replace(at, strlen("@ADDRESS@"), address_);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the daemon reads it.
  std::ofstream(dir_ + "/bus.conf") << conf;
  if (!StartBus(error)) return false;
  // Must come before StartMock: the mock inherits the environment at fork and finds the private
  // bus through this variable.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  return !with_mock || StartMock(params, error);
}

bool MockStack::StartBus(std::string* error) {
  // StartBus takes the socket file as the sign that the daemon is up. One left behind by a killed
  // daemon would end the wait below at once.
  unlink((dir_ + "/bus").c_str());
  bus_pid_ = Spawn({"/usr/bin/dbus-daemon", "--nofork", "--nopidfile",
                    "--config-file=" + dir_ + "/bus.conf"},
                   dir_ + "/bus.log");
  struct stat st;
  // 200 tries of 10 ms make up the 2 seconds named in the error.
  for (int i = 0; i < 200 && stat((dir_ + "/bus").c_str(), &st) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (stat((dir_ + "/bus").c_str(), &st) != 0) {
    *error = "the private bus did not start within 2 s: " +
             ReadFile(dir_ + "/bus.log");
    return false;
  }
  return true;
}

// Starts the new daemon in the same directory, so the address stays the same and the environment
// variable remains valid. Null `params` leaves the new bus without a mock.
bool MockStack::RestartBus(const char* params, std::string* error) {
  Stop(&other_pid_);
  KillMock();
  kill(bus_pid_, SIGKILL);
  WaitFor(bus_pid_, std::chrono::seconds(3));
  bus_pid_ = -1;
  if (!StartBus(error)) return false;
  return params == nullptr || StartMock(params, error);
}

bool MockStack::StartOtherDiscoverer(std::string* error) {
  const std::string log = dir_ + "/other.log";
  other_pid_ = Spawn(
      {kPython, std::string(BT_BLUEZ_TESTING_DIR) + "/other_discoverer.py"},
      log);
  // The script reports by printing "ready", which Spawn sends to the log; 500 tries of 10 ms give
  // the 5 seconds.
  for (int i = 0; i < 500; ++i) {
    if (ReadFile(log).find("ready") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *error = "the second discovering client did not start within 5 s: " +
           ReadFile(log);
  return false;
}

namespace {

// Calls `member` on the mock with `append` adding the arguments; returns
// the reply (to be unreferenced) or null when the call failed.
template <typename Append>
sd_bus_message* CallOnBus(const std::string& path, const char* iface,
                          const char* member, Append append) {
  // Each call has its own connection, closed before returning, so callers read the reply after the
  // connection is gone. It must be opened after Start has set the bus address.
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return nullptr;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(bus, &call, "org.bluez", path.c_str(),
                                         iface, member);
  // A negative result from `append` stops the call from being sent, but the cleanup below still
  // runs.
  if (r >= 0) r = append(call);
  // sd-bus counts the timeout in microseconds, so this is 5 seconds.
  if (r >= 0) r = sd_bus_call(bus, call, 5000000, &error, &reply);
  sd_bus_message_unref(call);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return r >= 0 ? reply : nullptr;
}

std::string DevicePath(const std::string& address) {
  std::string path = "/org/bluez/hci0/dev_" + address;
  for (char& c : path) {
    // Colons are not allowed in a D-Bus object path: AA:BB:CC:DD:EE:FF becomes
    // dev_AA_BB_CC_DD_EE_FF.
    if (c == ':') c = '_';
  }
  return path;
}

}  // namespace

bool MockStack::CallMock(const std::string& member) {
  sd_bus_message* reply = CallOnBus("/", "org.bluez.Mock", member.c_str(),
                                    [](sd_bus_message*) { return 0; });
  // Only whether a reply came matters; an error reply or a timeout gives null, which the unref
  // accepts.
  sd_bus_message_unref(reply);
  return reply != nullptr;
}

bool MockStack::AddDevice(const std::string& address,
                          const std::string& alias) {
  sd_bus_message* reply =
      CallOnBus("/", "org.bluez.Mock", "AddDevice", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "sss", "hci0", address.c_str(),
                                     alias.c_str());
      });
  sd_bus_message_unref(reply);
  return reply != nullptr;
}

bool MockStack::PairingDevice(int kind, std::string* address) {
  sd_bus_message* reply =
      CallOnBus("/", "org.bluez.Mock", "PairingDevice", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "u", static_cast<uint32_t>(kind));
      });
  if (reply == nullptr) return false;
  const char* text = nullptr;
  uint32_t key = 0;
  const bool ok =
      sd_bus_message_read(reply, "su", &text, &key) >= 0 && text != nullptr;
  // `text` points into the reply, so it is copied before the unref. `key` is read along with it
  // but not passed on.
  if (ok) *address = text;
  sd_bus_message_unref(reply);
  return ok;
}

bool MockStack::CentralRequest(const std::string& path, bool write,
                               bool command, const std::vector<uint8_t>& value,
                               int* att_error, std::vector<uint8_t>* read) {
  sd_bus_message* reply = CallOnBus(
      "/", "org.bluez.Mock", write ? "CentralWrite" : "CentralRead",
      [&](sd_bus_message* m) {
        // A read sends the path and a 16-bit zero; a write sends the path, the bytes and the kind
        // of write.
        if (!write) return sd_bus_message_append(m, "oq", path.c_str(), 0);
        int r = sd_bus_message_append(m, "o", path.c_str());
        if (r >= 0)
          r = sd_bus_message_append_array(m, 'y', value.data(), value.size());
        if (r >= 0)
          r = sd_bus_message_append(m, "s", command ? "command" : "request");
        return r;
      });
  // False means that the call itself failed. The byte the mock answers with goes to `att_error`
  // while the result is true, so callers need to check both.
  if (reply == nullptr) return false;
  uint8_t code = 0;
  const void* data = nullptr;
  size_t size = 0;
  const bool ok = sd_bus_message_read(reply, "y", &code) >= 0 &&
                  sd_bus_message_read_array(reply, 'y', &data, &size) >= 0;
  if (ok) {
    *att_error = code;
    if (read != nullptr) {
      read->assign(static_cast<const uint8_t*>(data),
                   static_cast<const uint8_t*>(data) + size);
    }
  }
  sd_bus_message_unref(reply);
  return ok;
}

bool MockStack::CentralSubscribe(const std::string& path) {
  sd_bus_message* reply = CallOnBus(
      "/", "org.bluez.Mock", "CentralSubscribe", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "o", path.c_str());
      });
  sd_bus_message_unref(reply);
  return reply != nullptr;
}

bool MockStack::CentralReceived(std::vector<std::vector<uint8_t>>* values) {
  sd_bus_message* reply = CallOnBus("/", "org.bluez.Mock", "CentralReceived",
                                    [](sd_bus_message*) { return 0; });
  if (reply == nullptr) return false;
  values->clear();
  int r = sd_bus_message_enter_container(reply, 'a', "ay");
  while (r > 0) {
    const void* data = nullptr;
    size_t size = 0;
    // Gives 1 for each array read and 0 at the end of the list, so the loop leaves `r` at 0 on
    // success and negative on a broken reply.
    r = sd_bus_message_read_array(reply, 'y', &data, &size);
    if (r > 0) {
      values->emplace_back(static_cast<const uint8_t*>(data),
                           static_cast<const uint8_t*>(data) + size);
    }
  }
  sd_bus_message_unref(reply);
  return r >= 0;
}

bool MockStack::SetDeviceRssi(const std::string& address, int rssi) {
  // A device the stack did not hear has no RSSI property yet; adding it
  // fails once it has one.
  sd_bus_message_unref(CallOnBus(
      DevicePath(address), "org.freedesktop.DBus.Mock", "AddProperty",
      [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "ssv", "org.bluez.Device1", "RSSI", "n",
                                     static_cast<int16_t>(rssi));
      }));
  // This second call alone decides the result; the outcome of the first is dropped, because it is
  // expected to fail when the property exists.
  sd_bus_message* reply = CallOnBus(
      DevicePath(address), "org.freedesktop.DBus.Mock", "UpdateProperties",
      [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "sa{sv}", "org.bluez.Device1", 1,
                                     "RSSI", "n", static_cast<int16_t>(rssi));
      });
  sd_bus_message_unref(reply);
  return reply != nullptr;
}

bool MockStack::ReadAdapterByte(const std::string& iface,
                                const std::string& name, int* out) {
  sd_bus_message* reply = CallOnBus(
      "/org/bluez/hci0", "org.freedesktop.DBus.Properties", "Get",
      [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "ss", iface.c_str(), name.c_str());
      });
  if (reply == nullptr) return false;
  uint8_t value = 0;
  // Accepts only a variant holding a byte. A property of another type makes the read fail, and
  // `out` is then set to 0.
  const int r = sd_bus_message_read(reply, "v", "y", &value);
  sd_bus_message_unref(reply);
  *out = value;
  return r >= 0;
}

bool MockStack::StartMock(const std::string& params, std::string* error) {
  mock_pid_ = Spawn(
      {kPython, "-m", "dbusmock", "--system", "-t",
       std::string(BT_BLUEZ_TESTING_DIR) + "/bluez_mock.py", "-p", params},
      dir_ + "/mock.log");
  // A separate program waits for the name, so a mock that is running but has not yet claimed
  // org.bluez does not count as started.
  const pid_t waiter =
      Spawn({kPython, std::string(BT_BLUEZ_TESTING_DIR) + "/wait_for_name.py",
             "org.bluez", "10"},
            dir_ + "/mock.log");
  // Longer than the 10 seconds passed to the waiter, so that normally the waiter's own limit ends
  // first and gives an exit status.
  const int status = WaitFor(waiter, std::chrono::seconds(15));
  if (status == -1) {
    kill(waiter, SIGKILL);
    WaitFor(waiter, std::chrono::seconds(3));
  }
  // WEXITSTATUS has a meaning only after WIFEXITED, hence the order. On failure `mock_pid_` is
  // kept, so the destructor still stops the mock.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error =
        "the mock did not take org.bluez within 10 s; its output: " + MockLog();
    return false;
  }
  return true;
}

void MockStack::KillMock() {
  if (mock_pid_ <= 0) return;
  // No SIGTERM comes first, so the mock disappears as in a crash. The bus then announces that
  // org.bluez has lost its owner, the signal Session::OnNameOwnerChanged acts on.
  kill(mock_pid_, SIGKILL);
  WaitFor(mock_pid_, std::chrono::seconds(3));
  mock_pid_ = -1;
}

bool MockStack::EmitBoolChanged(const std::string& path,
                                const std::string& iface,
                                const std::string& name, bool value) {
  // Has the mock send a PropertiesChanged signal with one boolean. The 3 counts the variants that
  // follow: the interface name, a dictionary with one entry, and an empty list of invalidated
  // names. D-Bus booleans are passed as int, hence 1 or 0.
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // EmitSignal(interface, name, signature, arguments as variants).
  const int r = sd_bus_call_method(
      bus, "org.bluez", path.c_str(), "org.freedesktop.DBus.Mock", "EmitSignal",
      &error, &reply, "sssav", "org.freedesktop.DBus.Properties",
      "PropertiesChanged", "sa{sv}as", 3, "s", iface.c_str(), "a{sv}", 1,
      name.c_str(), "b", value ? 1 : 0, "as", 0);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return r >= 0;
}

// Holds the output of each mock started in this directory and of the waiters, since they append to
// one file.
std::string MockStack::MockLog() const { return ReadFile(dir_ + "/mock.log"); }
std::string MockStack::OtherLog() const {
  return ReadFile(dir_ + "/other.log");
}

}  // namespace bt_bluez_test
