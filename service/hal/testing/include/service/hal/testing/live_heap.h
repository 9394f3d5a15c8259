// Counts the bytes held through the C++ allocation operators, for tests that
// check that the layer keeps nothing per thread or per cycle.
//
// live_heap.cc replaces the global operator new and delete family
// (plain, array, sized and nothrow forms; the over-aligned forms are left to
// the runtime) with versions that keep the block's size in front of it and
// add it to or take it from one counter, then allocate through malloc as
// usual. Every build counts the same way, the sanitizer builds included,
// since the sanitizers see the malloc and free underneath.
//
// Thread model: the counter is a relaxed atomic; any thread may allocate.
#pragma once

#include <cstddef>

namespace bluetooth {
namespace hal {
namespace testing {

// Bytes obtained through operator new and not yet given back.
size_t LiveHeapBytes();

}  // namespace testing
}  // namespace hal
}  // namespace bluetooth
