// The boundary's argument writer: the arguments of one HAL call or callback,
// decoded by their type and their kind in the entry list, as one JSON
// object ({"state":"BT_STATE_ON"}, {"status":...,"num_properties":2,
// "properties":[...]}). Bytes from the module are escaped for JSON, and
// anything past ASCII too; values and property arrays are shown up to a
// bound, with what was left out counted.
//
// A writer made for a callback (`checking`) also notes what the contract
// monitor must look at: enumeration values that are none of the named ones,
// and the properties array of a report. One writer per call, on the calling
// thread; it keeps no state beyond its own life.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "bthal/entries.h"
#include "bthal/hal.h"
#include "service/hal/text_helpers.h"

namespace bluetooth {
namespace hal {
namespace boundary {

// An enumeration value that is not one of its named values.
struct Unnamed {
  std::string param;
  const char* type;
  int value;
};

class ArgWriter {
 public:
  explicit ArgWriter(bool checking) : checking_(checking) {}

  // The object of the arguments put so far ("{}" for none).
  std::string Finish() const;

  const std::vector<Unnamed>& unnamed() const { return unnamed_; }
  bool has_properties() const { return has_properties_; }
  int properties_count() const { return properties_count_; }
  const bt_property_t* properties() const { return properties_; }

  // Argument `key` of `kind`, by its type. A COUNT is remembered for the
  // ARRAY of properties it counts; a properties RECORD is one property.
  void Put(const char* key, bthal_arg_kind_t kind, int v);
  void Put(const char* key, bthal_arg_kind_t kind, const bt_property_t* v);
  void Put(const char* key, bthal_arg_kind_t kind, bool v);
  void Put(const char* key, bthal_arg_kind_t kind, unsigned char v);
  void Put(const char* key, bthal_arg_kind_t kind, unsigned short v);
  void Put(const char* key, bthal_arg_kind_t kind, unsigned int v);
  void Put(const char* key, bthal_arg_kind_t kind, unsigned long v);
  void Put(const char* key, bthal_arg_kind_t kind, const bt_bdaddr_t* v);
  void Put(const char* key, bthal_arg_kind_t kind, const bt_uuid_t* v);
  void Put(const char* key, bthal_arg_kind_t kind, const bt_bdname_t* v);
  void Put(const char* key, bthal_arg_kind_t kind, const char* v);
  void Put(const char* key, bthal_arg_kind_t kind, const btgatt_srvc_id_t* v);
  void Put(const char* key, bthal_arg_kind_t kind,
           const btgatt_notify_params_t* v);
  void Put(const char* key, bthal_arg_kind_t kind,
           const btgatt_read_params_t* v);
  // Data buffers and records the record does not decode: whether they were
  // given.
  void Put(const char* key, bthal_arg_kind_t kind, const void* v);
  // An enumeration of the entry list: its name, or its number when unnamed.
  template <typename E, std::enable_if_t<std::is_enum_v<E>, int> = 0>
  void Put(const char* key, bthal_arg_kind_t, E v) {
    Enum(key, static_cast<int>(v), EnumName(v), EnumTypeName(v));
  }

 private:
  void Key(const char* key);
  void Enum(const char* key, int v, const char* name, const char* type);
  void Property(const bt_property_t& p);

  bool checking_;
  std::string out_;
  bool first_ = true;
  int count_ = 0;
  std::vector<Unnamed> unnamed_;
  bool has_properties_ = false;
  int properties_count_ = 0;
  const bt_property_t* properties_ = nullptr;
};

}  // namespace boundary
}  // namespace hal
}  // namespace bluetooth
