// How many of this process's allocations have failed: for a program that must know memory ran out
// where the library that asked for it goes on without a word (librsvg draws a figure without the
// element whose surface it could not get). A program that links allocation_failures.cpp has its
// own malloc, calloc, realloc, reallocarray, memalign, aligned_alloc, posix_memalign, valloc and
// pvalloc in front of the C library's: each hands the call to glibc's allocator and counts an
// answer of no memory. Only the figure drawing program links it. Any thread.
#pragma once

#include <cstdint>

namespace palisor::process {

// The allocations of this process that found no memory since it started.
std::uint64_t failed_allocations();

}  // namespace palisor::process
