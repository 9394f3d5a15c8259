/*
 * Writes the trace lines of the simulated stack to standard error and turns its argument types
 * into text for them. TraceCall and TraceReport check one shared atomic flag and hand kind, name
 * and argument text to WriteLine, which adds time and thread id. The formatting helpers keep no
 * state and build on each other: PropertiesText calls PropertyText, which uses AddressText and
 * QuotedText. Callers build the argument text before the flag is looked at, so that cost is paid
 * with tracing off too, unless they test TraceEnabled first.
 */
#include "trace.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace bt_sim {
namespace {

std::atomic<bool> g_trace_enabled{false};

void WriteLine(const char* kind, const char* name, const std::string& args) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  char head[96];
  // Dividing by 1000 gives microseconds, and %06 keeps the leading zeros: 345000 ns prints as
  // .000345.
  snprintf(head, sizeof(head), "bt_sim trace %lld.%06ld tid=%ld %s ",
           static_cast<long long>(now.tv_sec), now.tv_nsec / 1000,
           static_cast<long>(syscall(SYS_gettid)), kind);
  std::string line = head;
  line += name;
  line += '(';
  line += args;
  line += ")\n";
  // One write per line; a short write (a full pipe) finishes the line.
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t written = write(STDERR_FILENO, data, left);
    // An interrupted write is retried; another error drops the rest of the line without telling
    // the traced operation.
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace

void SetTraceEnabled(bool enabled) { g_trace_enabled.store(enabled); }
// Relaxed is enough because the flag guards no other data; a thread may just see a switch slightly
// late.
bool TraceEnabled() { return g_trace_enabled.load(std::memory_order_relaxed); }

void TraceCall(const char* operation, const std::string& args) {
  if (TraceEnabled()) WriteLine("call", operation, args);
}

void TraceReport(const char* callback, const std::string& args) {
  if (TraceEnabled()) WriteLine("report", callback, args);
}

std::string AddressText(const bt_bdaddr_t& address) {
  char text[18];
  const uint8_t* a = address.address;
  snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1],
           a[2], a[3], a[4], a[5]);
  return text;
}

std::string AddressText(const bt_bdaddr_t* address) {
  return address != nullptr ? AddressText(*address) : "null";
}

std::string UuidText(const bt_uuid_t* uuid) {
  if (uuid == nullptr) return "null";
  std::string text;
  char byte[3];
  for (int i = 0; i < 16; ++i) {
    snprintf(byte, sizeof(byte), "%02x", uuid->uu[i]);
    text += byte;
    // Dashes after bytes 4, 6, 8 and 10 give the 8-4-4-4-12 form, in array order from uu[0].
    if (i == 3 || i == 5 || i == 7 || i == 9) text += '-';
  }
  return text;
}

std::string QuotedText(const uint8_t* bytes, size_t length) {
  std::string text = "\"";
  for (size_t i = 0; i < length; ++i) {
    uint8_t c = bytes[i];
    if (c == '"' || c == '\\') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char escaped[5];
      snprintf(escaped, sizeof(escaped), "\\x%02x", c);
      text += escaped;
    } else {
      text += static_cast<char>(c);
    }
  }
  text += '"';
  return text;
}

std::string PointerText(const void* pointer) {
  char text[24];
  snprintf(text, sizeof(text), "%p", pointer);
  return text;
}

std::string PropertyText(const bt_property_t& property) {
  std::string text = "type=" + std::to_string(property.type) +
                     ", len=" + std::to_string(property.len);
  // A negative length must stop here: the cast to size_t below would make it huge.
  if (property.val == nullptr || property.len < 0) return text;
  const auto* bytes = static_cast<const uint8_t*>(property.val);
  const size_t length = static_cast<size_t>(property.len);
  switch (property.type) {
    case BT_PROPERTY_BDNAME:
    case BT_PROPERTY_REMOTE_FRIENDLY_NAME:
      // The name ends at its first NUL or at len, so neither padding nor a missing terminator
      // matters.
      text += ", name=" +
              QuotedText(bytes,
                         strnlen(reinterpret_cast<const char*>(bytes), length));
      break;
    case BT_PROPERTY_BDADDR:
      if (length >= sizeof(bt_bdaddr_t)) {
        text += ", addr=" +
                AddressText(*static_cast<const bt_bdaddr_t*>(property.val));
      }
      break;
    case BT_PROPERTY_CLASS_OF_DEVICE:
    case BT_PROPERTY_TYPE_OF_DEVICE:
    case BT_PROPERTY_ADAPTER_SCAN_MODE:
    case BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT:
      if (length >= sizeof(uint32_t)) {
        // Copied because val need not be aligned for a uint32_t.
        uint32_t value;
        memcpy(&value, bytes, sizeof(value));
        text += ", value=" + std::to_string(value);
      }
      break;
    case BT_PROPERTY_REMOTE_RSSI:
      // The byte is signed: 0xC4 prints as -60.
      if (length >= 1)
        text += ", value=" + std::to_string(static_cast<int8_t>(bytes[0]));
      break;
    default:
      break;
  }
  return text;
}

std::string PropertiesText(int count, const bt_property_t* properties) {
  std::string text = "[";
  for (int i = 0; properties != nullptr && i < count; ++i) {
    if (i > 0) text += ", ";
    text += "{" + PropertyText(properties[i]) + "}";
  }
  text += "]";
  return text;
}

}  // namespace bt_sim
