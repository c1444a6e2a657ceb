// Looks for a secret in this process's memory: the pages in memory of every readable and writable
// mapping (/proc/self/maps, mincore) are read through /proc/self/mem and searched for the secret's
// first and last kScanPiece bytes. The test keeps the secret only masked (each byte XOR
// kScanMask), so the scan finds nothing of its own; the scan allocates nothing from the heap it
// searches (its buffers are one mapping apart, skipped). Test thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace palisor::testing {

inline constexpr unsigned char kScanMask = 0x5A;
inline constexpr std::size_t kScanPiece = 16;  // a freed block loses its first 16 bytes to the allocator

// "scan-" and 40 random hexadecimal digits, written once into a buffer of their final size (so no
// regrowth leaves a piece behind); the caller wipes it once it has masked or sent it.
std::string random_secret();

// `secret` masked with kScanMask: the form a test keeps, and the form MemoryScan takes.
std::string masked(std::string secret);

// Which memory a scan searches.
enum class ScanScope {
  Everything,    // every readable and writable mapping
  HeapAndStack,  // the C library's heap ("[heap]") and the main thread's stack ("[stack]") only
};

class MemoryScan {
 public:
  // `masked` is the secret masked; at least kScanPiece bytes.
  explicit MemoryScan(std::string masked);
  ~MemoryScan();
  MemoryScan(const MemoryScan&) = delete;
  MemoryScan& operator=(const MemoryScan&) = delete;

  // Where the memory of `scope` holds the first or the last piece of the secret, counted.
  std::size_t traces(ScanScope scope = ScanScope::Everything);

 private:
  static constexpr std::size_t kBuffer = 1u << 20;         // the bytes read at a time
  static constexpr std::size_t kResidentPages = 1u << 16;  // the pages asked about at a time
  static constexpr std::size_t kMaps = 16u << 20;          // room for /proc/self/maps
  static constexpr std::size_t kMapped = kBuffer + kResidentPages + kMaps;

  std::size_t scan_resident(int mem, std::uintptr_t begin, std::uintptr_t end);
  std::size_t scan(int mem, std::uintptr_t begin, std::uintptr_t end);
  std::size_t matches(std::size_t n, std::size_t from) const;

  std::string masked_;
  unsigned char* buffer_;    // the bytes read, then the residence of pages, then the maps' text
  unsigned char* resident_;
  char* maps_;
};

}  // namespace palisor::testing
