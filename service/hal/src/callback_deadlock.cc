#include "service/hal/callback_deadlock.h"

#include <string>

#include "platform/logging.h"
#include "service/hal/boundary_hook.h"

namespace bluetooth {
namespace hal {
namespace {

// The contract rule a callback on the lock holder's thread breaks.
constexpr int kRule = 3;

// Per side: whether this thread holds its lock exclusively, and in which
// step ("init" or "cleanup").
thread_local bool t_holds[2] = {false, false};
thread_local const char* t_what[2] = {nullptr, nullptr};

int Index(InterfaceSide side) { return static_cast<int>(side); }

const char* SideText(InterfaceSide side) {
  return side == InterfaceSide::kAdapter ? "adapter" : "GATT";
}

}  // namespace

LockHolderScope::LockHolderScope(InterfaceSide side, const char* what)
    : side_(side),
      previous_held_(t_holds[Index(side)]),
      previous_what_(t_what[Index(side)]) {
  t_holds[Index(side)] = true;
  t_what[Index(side)] = what;
}

LockHolderScope::~LockHolderScope() {
  t_holds[Index(side_)] = previous_held_;
  t_what[Index(side_)] = previous_what_;
}

bool HoldsLockExclusively(InterfaceSide side) { return t_holds[Index(side)]; }

bool DropCallbackOnLockHolder(InterfaceSide side, const char* callback) {
  if (!HoldsLockExclusively(side)) return false;
  const char* what = t_what[Index(side)];
  const std::string message =
      "HAL contract rule " + std::to_string(kRule) + ": " + callback +
      " was called on the thread that is inside the " + SideText(side) +
      " interface's " + (what != nullptr ? what : "init") +
      ", which holds the interface lock; the callback was dropped instead of "
      "waiting for that lock for ever";
  LOG(ERROR) << message;
  ReportHardViolation(kRule, callback, message);
  return true;
}

}  // namespace hal
}  // namespace bluetooth
