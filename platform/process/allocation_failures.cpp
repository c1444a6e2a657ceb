#include "platform/process/allocation_failures.hpp"

#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

// glibc's own allocator, under the names it keeps for allocators placed in front of it; free and
// the other calls on its blocks stay glibc's.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
}

namespace palisor::process {
namespace {

constinit std::atomic<std::uint64_t> failed{0};

// `block` as the allocator answered; a null answer of no memory to a request of some bytes counts.
void* counted(void* block, bool some_bytes) noexcept {
  if (block == nullptr && some_bytes && errno == ENOMEM) failed.fetch_add(1, std::memory_order_relaxed);
  return block;
}

}  // namespace

std::uint64_t failed_allocations() { return failed.load(std::memory_order_relaxed); }

}  // namespace palisor::process

using palisor::process::counted;

extern "C" {

void* malloc(std::size_t size) noexcept { return counted(__libc_malloc(size), size != 0); }

void* calloc(std::size_t count, std::size_t size) noexcept {
  return counted(__libc_calloc(count, size), count != 0 && size != 0);
}

// A size of 0 frees the block: its null answer is no failure.
void* realloc(void* block, std::size_t size) noexcept { return counted(__libc_realloc(block, size), size != 0); }

void* reallocarray(void* block, std::size_t count, std::size_t size) noexcept {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;  // as glibc answers an overflow: no request of memory was made
    return nullptr;
  }
  return realloc(block, bytes);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  return counted(__libc_memalign(alignment, size), size != 0);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return counted(__libc_memalign(alignment, size), size != 0);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) return EINVAL;
  const int kept = errno;  // posix_memalign answers its error and leaves errno alone
  void* block = counted(__libc_memalign(alignment, size), size != 0);
  errno = kept;
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

void* valloc(std::size_t size) noexcept { return counted(__libc_valloc(size), size != 0); }

void* pvalloc(std::size_t size) noexcept { return counted(__libc_pvalloc(size), true); }

}  // extern "C"
