/*
 * Builds the JSON text of one call's arguments in a single string, in the order of the Put calls.
 * Every Put passes through Key, which opens the object or adds a comma, before its value is
 * appended, and Finish closes a copy of the text. An int put as a COUNT is kept as the length of
 * the property array, so it must be put before that array. When checking, the same pass also keeps
 * unnamed enumeration values and the raw array pointer for the caller.
 */
#include "arg_writer.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "diagnostics/hal_record.h"

namespace bluetooth {
namespace hal {
namespace boundary {
namespace {

// Bytes of a value written into the record at most.
constexpr int kMaxValueBytes = 300;
// Records of a properties report written into the record at most.
constexpr int kMaxRecords = 32;

// Bytes from the module may be in any encoding: anything past ASCII is
// escaped.
void AppendString(std::string* out, const char* bytes, size_t length) {
  record::AppendJsonString(out, bytes, length,
                           record::NonAscii::kEscapeNonAscii);
}

void AppendString(std::string* out, const std::string& text) {
  AppendString(out, text.data(), text.size());
}

void AppendHex(std::string* out, const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  out->push_back('"');
  for (size_t i = 0; i < length; ++i) {
    out->push_back(kDigits[bytes[i] >> 4]);
    out->push_back(kDigits[bytes[i] & 0xf]);
  }
  out->push_back('"');
}

std::string UuidText(const bt_uuid_t& uuid) {
  std::string out;
  char buf[4];
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, with uu[0] printed
    // first.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    snprintf(buf, sizeof(buf), "%02x", uuid.uu[i]);
    out += buf;
  }
  return out;
}

}  // namespace

// While first_ is still true not even the opening brace has been written, so the empty object is a
// literal.
std::string ArgWriter::Finish() const { return first_ ? "{}" : out_ + "}"; }

void ArgWriter::Key(const char* key) {
  out_ += first_ ? "{" : ",";
  first_ = false;
  AppendString(&out_, key, strlen(key));
  out_ += ":";
}

void ArgWriter::Put(const char* key, bthal_arg_kind_t kind, int v) {
  Key(key);
  out_ += std::to_string(v);
  // Stays 0 until a COUNT is put, so a non-null array with no count before it is written as [] and
  // not read.
  if (kind == BTHAL_ARG_COUNT) count_ = v;
}

void ArgWriter::Put(const char* key, bthal_arg_kind_t, bool v) {
  Key(key);
  out_ += v ? "true" : "false";
}

void ArgWriter::Put(const char* key, bthal_arg_kind_t, unsigned char v) {
  Key(key);
  // The unsigned char is promoted to int here, so it prints as digits and not as a character.
  out_ += std::to_string(v);
}

void ArgWriter::Put(const char* key, bthal_arg_kind_t, unsigned short v) {
  Key(key);
  out_ += std::to_string(v);
}

void ArgWriter::Put(const char* key, bthal_arg_kind_t, unsigned int v) {
  Key(key);
  out_ += std::to_string(v);
}

void ArgWriter::Put(const char* key, bthal_arg_kind_t, unsigned long v) {
  Key(key);
  out_ += std::to_string(v);
}

void ArgWriter::Put(const char* key, bthal_arg_kind_t, const bt_bdaddr_t* v) {
  Key(key);
  if (v == nullptr) {
    out_ += "null";
  } else {
    AppendString(&out_, AddressText(v));
  }
}

void ArgWriter::Put(const char* key, bthal_arg_kind_t, const bt_uuid_t* v) {
  Key(key);
  if (v == nullptr) {
    out_ += "null";
  } else {
    AppendString(&out_, UuidText(*v));
  }
}

void ArgWriter::Put(const char* key, bthal_arg_kind_t, const bt_bdname_t* v) {
  Key(key);
  if (v == nullptr) {
    out_ += "null";
    return;
  }
  const char* bytes = reinterpret_cast<const char*>(v->name);
  // A name that fills the whole array has no NUL, so the search is bounded by the array's size and
  // the length then falls back to that size.
  const void* end = memchr(bytes, '\0', sizeof(v->name));
  const size_t length =
      end != nullptr
          ? static_cast<size_t>(static_cast<const char*>(end) - bytes)
          : sizeof(v->name);
  AppendString(&out_, bytes, length);
}

void ArgWriter::Put(const char* key, bthal_arg_kind_t, const char* v) {
  Key(key);
  if (v == nullptr) {
    out_ += "null";
  } else {
    AppendString(&out_, v, strlen(v));
  }
}

void ArgWriter::Put(const char* key, bthal_arg_kind_t,
                    const btgatt_srvc_id_t* v) {
  Key(key);
  if (v == nullptr) {
    out_ += "null";
    return;
  }
  out_ += "{\"uuid\":";
  AppendString(&out_, UuidText(v->uuid));
  out_ += ",\"inst_id\":" + std::to_string(v->inst_id);
  out_ += ",\"is_primary\":" + std::to_string(v->is_primary) + "}";
}

void ArgWriter::Put(const char* key, bthal_arg_kind_t,
                    const btgatt_notify_params_t* v) {
  Key(key);
  if (v == nullptr) {
    out_ += "null";
    return;
  }
  out_ += "{\"bda\":";
  AppendString(&out_, AddressText(&v->bda));
  out_ += ",\"handle\":" + std::to_string(v->handle);
  out_ += ",\"len\":" + std::to_string(v->len);
  out_ += ",\"is_notify\":" + std::to_string(v->is_notify) + "}";
}

void ArgWriter::Put(const char* key, bthal_arg_kind_t,
                    const btgatt_read_params_t* v) {
  Key(key);
  if (v == nullptr) {
    out_ += "null";
    return;
  }
  out_ += "{\"handle\":" + std::to_string(v->handle);
  out_ += ",\"value_len\":" + std::to_string(v->value_len);
  out_ += ",\"status\":" + std::to_string(v->status) + "}";
}

void ArgWriter::Put(const char* key, bthal_arg_kind_t kind,
                    const bt_property_t* v) {
  Key(key);
  // Any kind but ARRAY means a pointer to one property; count_ is not consulted and nothing is
  // noted for the monitor.
  if (kind != BTHAL_ARG_ARRAY) {
    if (v == nullptr) {
      out_ += "null";
    } else {
      Property(*v);
    }
    return;
  }
  if (checking_) {
    // Noted before the null and count checks below, so a null array or a count of zero or less
    // still reaches the monitor. Only the pointer is kept, so it may be read only while the
    // module's array is valid.
    has_properties_ = true;
    properties_count_ = count_;
    properties_ = v;
  }
  if (v == nullptr || count_ <= 0) {
    out_ += v == nullptr ? "null" : "[]";
    return;
  }
  out_ += "[";
  const int shown = std::min(count_, kMaxRecords);
  for (int i = 0; i < shown; ++i) {
    if (i > 0) out_ += ",";
    Property(v[i]);
  }
  out_ += "]";
  // With a count of 40, 32 records are shown and 8 are reported here, as a member of the outer
  // object beside the array.
  if (count_ > shown) {
    Key("records_not_shown");
    out_ += std::to_string(count_ - shown);
  }
}

void ArgWriter::Put(const char* key, bthal_arg_kind_t, const void* v) {
  Key(key);
  out_ += v == nullptr ? "null" : "\"(given)\"";
}

void ArgWriter::Enum(const char* key, int v, const char* name,
                     const char* type) {
  Key(key);
  if (name != nullptr) {
    AppendString(&out_, name, strlen(name));
  } else {
    out_ += std::to_string(v);
    // The key is copied into param, but type is kept as a pointer and must outlive the note.
    if (checking_) unnamed_.push_back(Unnamed{key, type, v});
  }
}

void ArgWriter::Property(const bt_property_t& p) {
  out_ += "{\"type\":";
  const char* name = PropertyTypeName(p.type);
  if (name != nullptr) {
    AppendString(&out_, name, strlen(name));
  } else {
    out_ += std::to_string(static_cast<int>(p.type));
  }
  out_ += ",\"len\":" + std::to_string(p.len);
  if (p.val == nullptr) {
    out_ += ",\"val\":null}";
    return;
  }
  // Ends the object before the cast to size_t below, where a negative length would become a huge
  // one.
  if (p.len <= 0) {
    out_ += "}";
    return;
  }
  // Bounds both the hex and the text: a len of 400 shows the first 300 bytes and reports 100 as
  // not shown.
  const int shown = std::min(p.len, kMaxValueBytes);
  const auto* bytes = static_cast<const uint8_t*>(p.val);
  out_ += ",\"hex\":";
  AppendHex(&out_, bytes, static_cast<size_t>(shown));
  if (p.type == BT_PROPERTY_BDNAME ||
      p.type == BT_PROPERTY_REMOTE_FRIENDLY_NAME) {
    out_ += ",\"text\":";
    // The length is passed explicitly because the value need not end in a NUL.
    AppendString(&out_, static_cast<const char*>(p.val),
                 static_cast<size_t>(shown));
  } else if (p.type == BT_PROPERTY_BDADDR &&
             p.len >= static_cast<int>(sizeof(bt_bdaddr_t))) {
    out_ += ",\"addr\":";
    // Reads a whole bt_bdaddr_t, hence the length check above; a shorter value gets its hex only.
    AppendString(&out_, AddressText(static_cast<const bt_bdaddr_t*>(p.val)));
  }
  if (p.len > shown)
    out_ += ",\"bytes_not_shown\":" + std::to_string(p.len - shown);
  out_ += "}";
}

}  // namespace boundary
}  // namespace hal
}  // namespace bluetooth
