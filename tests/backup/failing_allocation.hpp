// An allocation failure injected into this test program: its global operator new and new[] hand
// each call to malloc, and the one allocation a test chooses fails with std::bad_alloc instead, as
// an allocation does when memory has run out. Off until a test chooses one; any thread.
#pragma once

#include <cstdint>

namespace palisor::testing {

// The `nth` allocation from now on (1: the next one) fails, that one alone; 0 turns it off.
void fail_allocation(std::uint64_t nth);
// Whether the chosen allocation has failed since fail_allocation() chose it.
bool allocation_failed();

}  // namespace palisor::testing
