// Null entries in the module's operation tables, named instead of called.
//
// A module may leave an operation entry null. A test that called it would
// crash the whole run and lose every report; instead each fixture hands its
// tests a table in which every entry that some test calls is callable: the
// module's own entry, or, where that is null, a stand-in that fails the
// running test with "the module's adapter table has no `start_discovery`"
// and returns BT_STATUS_UNSUPPORTED, so the test goes on as after a refused
// operation (its status check fails, its wait is cut short) and the other
// tests run.
//
// The fixtures keep the module's table itself when none of those entries is
// null, and a copy otherwise. The copy reads the module's table only as far
// as its declared size (bring-up has checked that the table reaches every
// entry a test calls); entries past the size stay null.
//
// Thread model: the stand-ins run on the thread that calls them, the test
// thread, and record their failure there.
#pragma once

#include <algorithm>
#include <cstring>
#include <type_traits>

#include <gtest/gtest.h>

#include "bthal/hal.h"

namespace missing_entries {

template <auto M>
struct StandIn;

template <typename R, typename Ret, typename... A, Ret (*R::*M)(A...)>
struct StandIn<M> {
  static inline const char* table = "";
  static inline const char* entry = "";

  static Ret Call(A...) {
    ADD_FAILURE() << "the module's " << table << " has no `" << entry
                  << "`: the test's call of it was not made";
    return static_cast<Ret>(BT_STATUS_UNSUPPORTED);
  }

  // Puts the stand-in into `copy` when the module left the entry null.
  static void FillIn(R* copy, const char* table_name, const char* entry_name) {
    if (copy->*M != nullptr) return;
    table = table_name;
    entry = entry_name;
    copy->*M = &Call;
  }
};

// `module` itself when none of the entries `fill_in` names is null in it;
// otherwise `*copy`, a copy of the module's table (as far as its size says
// it reaches) with the stand-ins in place. `fill_in(copy)` calls FillIn for
// each entry that the tests call.
template <typename R, typename FillIn>
const R* Callable(const R* module, R* copy, FillIn fill_in) {
  if (module == nullptr) return nullptr;
  memset(copy, 0, sizeof(R));
  memcpy(copy, module, std::min(sizeof(R), module->size));
  R filled = *copy;
  fill_in(&filled);
  if (memcmp(&filled, copy, sizeof(R)) == 0) return module;
  *copy = filled;
  return copy;
}

}  // namespace missing_entries

// In a FillIn function: the entry `field` of table type `R`.
#define BT_FILL_IN(R, table_name, field) \
  ::missing_entries::StandIn<&R::field>::FillIn(copy, table_name, #field)
