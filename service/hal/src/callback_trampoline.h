// The interface layer's HAL callbacks: one trampoline per entry of the HAL's
// list (bthal/entries.h), instantiated for each entry that a source file
// binds with a Binding<M> specialization.
//
// A source file supplies, for each callback table R it serves, a Side<R>:
//   using Hold;                         the callback's hold of its lock
//   static Impl* Instance();            the instance, or null (logged)
//   static auto& Observers(Impl*);      the observer list to walk
//   template <typename Method> using Params;  an observer method's
//                                       parameters after any it adds
//   static void Invoke(observer, method, args...);
//   static constexpr bool Shows<T>();   whether a trace can show a T
//   static void Write(os, value);       a value in a trace line
//   static void Log(TraceAt, text);     writes a trace line
//   static void CheckFailed(name);      ends the process
// Writing and checking stay in the source file, so that each log line and
// each verbosity site belongs to the file whose callbacks it reports.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <ostream>
#include <tuple>
#include <type_traits>
#include <utility>

#include "bthal_view/entries.h"
#include "service/hal/observer_list.h"

namespace bluetooth {
namespace hal {
namespace callback_trampoline {

// Where an entry's trace line is written, and how.
enum class TraceAt {
  kFirst,      // before the presence test, at verbose level 2
  kLast,       // after the presence test and the pointer checks, verbose 2
  kLastInfo,   // there, at info severity
  kLastPlain,  // there, at verbose level 1, without the signature
  kOnly,       // only the trace, at verbose level 1 without the signature:
               // no lock, no instance, no observer
};

// What the layer does with callback entry `M`:
//   kMethod, kMethodName  the observer method it calls (kOnly: the name)
//   kTraceAt, kTrace      where the trace goes and its text after the
//                         signature, in which "{name}" stands for the
//                         argument the list names so ("{#name}": as a
//                         number)
//   kChecks               an argument passed by pointer that must be
//                         present ("" for none)
// Entries without a specialization are left null in the tables handed to
// the HAL.
template <auto M>
struct Binding {
  static constexpr bool kHandled = false;
};

// Which HAL argument an observer's parameter `k` receives: the same one,
// unless an entry says otherwise.
template <auto M>
struct ObserverOrder {
  static constexpr size_t At(size_t k) { return k; }
};

template <typename R>
struct Side;

// Whether text `a` of length `n` equals the NUL-terminated `b`.
constexpr bool SameName(const char* a, size_t n, const char* b) {
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != a[i]) return false;
  }
  return b[n] == '\0';
}

// Index in Entry<M>::args of the argument named by `n` characters at `name`
// (a leading '#' ignored), or -1.
template <auto M>
constexpr int ArgNamed(const char* name, size_t n) {
  if (n > 0 && name[0] == '#') {
    ++name;
    --n;
  }
  for (size_t i = 0; i < bthal_view::Entry<M>::arg_count; ++i) {
    if (SameName(name, n, bthal_view::Entry<M>::args[i].name)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Whether every "{name}" in `text` is closed and names an argument of M
// that a trace line can show (`traceable`, one flag per argument).
template <auto M>
constexpr bool TraceNamesShowableArgs(const char* text, const bool* traceable) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '{') continue;
    const char* end = p + 1;
    while (*end != '}' && *end != '\0') ++end;
    if (*end == '\0') return false;
    const int index = ArgNamed<M>(p + 1, static_cast<size_t>(end - p - 1));
    if (index < 0 || !traceable[index]) return false;
    p = end;
  }
  return true;
}

// Writes a type as the list spells it, with a space before each '*'
// ("bt_bdaddr_t *").
inline void WriteTypeText(std::ostream& os, const char* type) {
  for (const char* p = type; *p != '\0'; ++p) {
    if (*p == '*' && p != type && p[-1] != ' ' && p[-1] != '*') os << ' ';
    os << *p;
  }
}

// An observer parameter of type P from the HAL's argument: a record taken
// by reference is the HAL's own record (checked non-null before), anything
// else is passed as it came.
template <typename P, typename A>
decltype(auto) Pass(A arg) {
  if constexpr (std::is_reference_v<P>) {
    return *arg;
  } else {
    return arg;
  }
}

// The observer method's parameters, or none for a trace-only entry.
template <typename R, typename Bind>
struct ParamsOf {
  using type = typename Side<R>::template Params<
      std::remove_const_t<decltype(Bind::kMethod)>>;
};

template <auto M>
struct Trampoline;

template <typename R, typename... A, void (*R::*M)(A...)>
struct Trampoline<M> {
  using Entry = bthal_view::Entry<M>;
  using Bind = Binding<M>;
  using S = Side<R>;
  static constexpr size_t kCount = sizeof...(A);
  static constexpr bool kShowable[] = {S::template Shows<A>()..., false};

  static_assert(TraceNamesShowableArgs<M>(Bind::kTrace, kShowable),
                "each {name} of the trace names an argument of the entry "
                "that a trace line can show");

  static void Call(A... args) {
    if constexpr (Bind::kTraceAt == TraceAt::kOnly) {
      Trace(args...);
    } else {
      Notify(args...);
    }
  }

  static void Notify(A... args) {
    using Params = typename ParamsOf<R, Bind>::type;
    static_assert(std::tuple_size_v<Params> == kCount,
                  "the observer method takes every argument of the entry");
    typename S::Hold hold(Entry::name);
    if (!hold.held()) return;
    if constexpr (Bind::kTraceAt == TraceAt::kFirst) Trace(args...);
    auto* impl = S::Instance();
    if (impl == nullptr) return;
    CheckPresent<Params>(std::make_index_sequence<kCount>(), args...);
    if constexpr (Bind::kTraceAt != TraceAt::kFirst) Trace(args...);
    const std::tuple<A...> values(args...);
    ForEachObserver(S::Observers(impl), [&values](auto* observer) {
      Deliver<Params>(observer, values, std::make_index_sequence<kCount>());
    });
  }

  // Whether argument `i` must be present: the entry names it, it comes
  // without a length, or an observer receives it by reference.
  template <typename Params, size_t... K>
  static constexpr bool ByReference(size_t i, std::index_sequence<K...>) {
    return ((ObserverOrder<M>::At(K) == i &&
             std::is_reference_v<std::tuple_element_t<K, Params>>) ||
            ... || false);
  }
  template <typename Params>
  static constexpr bool MustBePresent(size_t i) {
    const char* checks = Bind::kChecks;
    return Entry::args[i].kind == BTHAL_ARG_UNSIZED ||
           (checks[0] != '\0' &&
            SameName(checks, std::char_traits<char>::length(checks),
                     Entry::args[i].name)) ||
           ByReference<Params>(i, std::make_index_sequence<kCount>());
  }

  // The checks run in argument order; a failed one ends the process.
  template <typename Params, size_t... I>
  static void CheckPresent(std::index_sequence<I...>, A... args) {
    (CheckOne<Params, I>(args), ...);
  }
  template <typename Params, size_t I, typename T>
  static void CheckOne(T arg) {
    if constexpr (MustBePresent<Params>(I)) {
      if (arg == nullptr) S::CheckFailed(Entry::args[I].name);
    }
  }

  static void Trace(A... args) {
    S::Log(Bind::kTraceAt, TraceText{std::tuple<A...>(args...)});
  }

  // The trace line, formatted only when it is streamed.
  struct TraceText {
    std::tuple<A...> args;
  };
  friend std::ostream& operator<<(std::ostream& os, const TraceText& text) {
    if constexpr (Bind::kTraceAt != TraceAt::kLastPlain &&
                  Bind::kTraceAt != TraceAt::kOnly) {
      os << "void bluetooth::hal::(anonymous namespace)::" << Bind::kMethodName
         << "(";
      for (size_t i = 0; i < kCount; ++i) {
        if (i > 0) os << ", ";
        WriteTypeText(os, Entry::args[i].type);
      }
      os << ")";
    }
    for (const char* p = Bind::kTrace; *p != '\0'; ++p) {
      if (*p != '{') {
        os << *p;
        continue;
      }
      const char* end = strchr(p, '}');
      const int index = ArgNamed<M>(p + 1, static_cast<size_t>(end - p - 1));
      WriteArg(os, index, p[1] == '#', text.args,
               std::make_index_sequence<kCount>());
      p = end;
    }
    return os;
  }
  template <size_t... I>
  static void WriteArg(std::ostream& os, int index, bool number,
                       const std::tuple<A...>& args,
                       std::index_sequence<I...>) {
    (
        [&] {
          using T = std::tuple_element_t<I, std::tuple<A...>>;
          if constexpr (S::template Shows<T>()) {
            if (static_cast<int>(I) != index) return;
            if constexpr (std::is_enum_v<T>) {
              if (number) {
                os << static_cast<uint32_t>(std::get<I>(args));
                return;
              }
            }
            S::Write(os, std::get<I>(args));
          }
        }(),
        ...);
  }

  template <typename Params, typename Observer, size_t... K>
  static void Deliver(Observer* observer, const std::tuple<A...>& values,
                      std::index_sequence<K...>) {
    S::Invoke(observer, Bind::kMethod,
              Pass<std::tuple_element_t<K, Params>>(
                  std::get<ObserverOrder<M>::At(K)>(values))...);
  }
};

// A callback table in the HAL's layout with the bound entries filled; the
// others stay null, which the HAL skips.
template <typename R>
R HandledEntries() {
  R table{};
  bthal_view::Table<R>::ForEach([&table](auto entry) {
    constexpr auto member = decltype(entry)::value;
    if constexpr (Binding<member>::kHandled) {
      table.*member = &Trampoline<member>::Call;
    }
  });
  return table;
}

}  // namespace callback_trampoline
}  // namespace hal
}  // namespace bluetooth
