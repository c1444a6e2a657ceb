/*
 * Replaces the program's global operator new and delete so that one allocation, picked by an
 * atomic countdown, throws std::bad_alloc while the others go to malloc.
 */
#include "failing_allocation.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace palisor::testing {
namespace {

std::atomic<std::uint64_t> g_allocations_left{0};  // 0: no allocation fails
std::atomic<bool> g_failed{false};

// Whether this allocation is the chosen one (counted down to it).
bool chosen_to_fail() {
  std::uint64_t left = g_allocations_left.load();
  while (left != 0) {
    // From 3, two allocations take the count to 2 and 1 and succeed; the third swaps 1 for 0 and
    // fails. A lost exchange reloads left, so two threads cannot take the same count.
    if (g_allocations_left.compare_exchange_weak(left, left - 1)) {
      if (left != 1) return false;
      g_failed.store(true);
      return true;
    }
  }
  return false;
}

void* allocate(std::size_t size) {
  if (chosen_to_fail()) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void fail_allocation(std::uint64_t nth) {
  // Cleared before the countdown is armed, so a failure on another thread straight after it is not
  // erased.
  g_failed.store(false);
  g_allocations_left.store(nth);
}

bool allocation_failed() { return g_failed.load(); }

}  // namespace palisor::testing

void* operator new(std::size_t size) { return palisor::testing::allocate(size); }
void* operator new[](std::size_t size) { return palisor::testing::allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
