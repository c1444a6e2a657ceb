#include "memory_scan.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace palisor::testing {

std::string random_secret() {
  std::string secret;
  secret.reserve(64);
  secret = "scan-";
  unsigned char random[20];
  if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("no random bytes");
  for (unsigned char byte : random) {
    secret.push_back("0123456789abcdef"[byte >> 4]);
    secret.push_back("0123456789abcdef"[byte & 0x0F]);
  }
  OPENSSL_cleanse(random, sizeof random);
  return secret;
}

std::string masked(std::string secret) {
  for (char& c : secret) c = static_cast<char>(c ^ kScanMask);
  return secret;
}

MemoryScan::MemoryScan(std::string masked) : masked_(std::move(masked)) {
  if (masked_.size() < kScanPiece) throw std::invalid_argument("the secret is shorter than one scan piece");
  buffer_ = static_cast<unsigned char*>(
      ::mmap(nullptr, kMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (buffer_ == MAP_FAILED) throw std::runtime_error("mmap");
  resident_ = buffer_ + kBuffer;
  maps_ = reinterpret_cast<char*>(resident_ + kResidentPages);
}

MemoryScan::~MemoryScan() { ::munmap(buffer_, kMapped); }

std::size_t MemoryScan::traces(ScanScope scope) {
  // The maps' text, read into the scan's own mapping.
  const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) throw std::runtime_error("cannot open /proc/self/maps");
  std::size_t size = 0;
  for (ssize_t n; (n = ::read(maps, maps_ + size, kMaps - size)) > 0;) size += static_cast<std::size_t>(n);
  ::close(maps);
  if (size == kMaps) throw std::runtime_error("/proc/self/maps is larger than the scan's room for it");
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) throw std::runtime_error("cannot open /proc/self/mem");
  const auto own_begin = reinterpret_cast<std::uintptr_t>(buffer_);
  const auto own_end = own_begin + kMapped;
  std::size_t found = 0;
  for (std::string_view rest(maps_, size); !rest.empty();) {
    const std::size_t newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    unsigned long begin = 0;
    unsigned long end = 0;
    char perms[5] = {};
    if (std::sscanf(line.data(), "%lx-%lx %4s", &begin, &end, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w') continue;
    if (scope == ScanScope::HeapAndStack && !line.ends_with("[heap]") && !line.ends_with("[stack]")) continue;
    if (own_begin >= begin && own_end <= end) {
      found += scan_resident(mem, begin, own_begin) + scan_resident(mem, own_end, end);
    } else {
      found += scan_resident(mem, begin, end);
    }
  }
  ::close(mem);
  OPENSSL_cleanse(buffer_, kBuffer);
  return found;
}

// Occurrences in the pages of [begin, end) that are in memory, run by run. A page never touched
// holds nothing, and reading it would bring it in: a web engine reserves tens of GiB that way.
std::size_t MemoryScan::scan_resident(int mem, std::uintptr_t begin, std::uintptr_t end) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::size_t found = 0;
  std::uintptr_t run = 0;  // the start of the run of resident pages being gathered, or 0
  for (std::uintptr_t at = begin; at < end;) {
    const std::uintptr_t window = std::min<std::uintptr_t>(end - at, kResidentPages * page);
    const std::size_t pages = (window + page - 1) / page;
    if (::mincore(reinterpret_cast<void*>(at), window, resident_) != 0) std::memset(resident_, 0, pages);
    for (std::size_t i = 0; i < pages; ++i) {
      const std::uintptr_t here = at + i * page;
      if ((resident_[i] & 1) != 0) {
        if (run == 0) run = here;
      } else if (run != 0) {
        found += scan(mem, run, here);
        run = 0;
      }
    }
    at += window;
  }
  if (run != 0) found += scan(mem, run, end);
  return found;
}

// Occurrences in [begin, end), read in pieces that overlap by one piece less a byte.
std::size_t MemoryScan::scan(int mem, std::uintptr_t begin, std::uintptr_t end) {
  std::size_t found = 0;
  for (std::uintptr_t at = begin; at < end;) {
    const std::size_t want = std::min<std::uintptr_t>(kBuffer, end - at);
    const ssize_t got = ::pread(mem, buffer_, want, static_cast<off_t>(at));
    if (got <= 0) break;  // a region that went away or cannot be read
    const auto n = static_cast<std::size_t>(got);
    found += matches(n, 0) + matches(n, masked_.size() - kScanPiece);
    if (at + n >= end || n < kScanPiece) break;
    at += n - (kScanPiece - 1);
  }
  return found;
}

// Occurrences in the buffer's first `n` bytes of the piece of the secret that starts at `from`.
std::size_t MemoryScan::matches(std::size_t n, std::size_t from) const {
  std::size_t found = 0;
  const auto first = static_cast<unsigned char>(masked_[from] ^ kScanMask);
  for (std::size_t i = 0; i + kScanPiece <= n;) {
    const void* hit = std::memchr(buffer_ + i, first, n - kScanPiece + 1 - i);
    if (hit == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - buffer_);
    std::size_t k = 1;
    while (k < kScanPiece && (buffer_[i + k] ^ kScanMask) == static_cast<unsigned char>(masked_[from + k])) ++k;
    if (k == kScanPiece) ++found;
    ++i;
  }
  return found;
}

}  // namespace palisor::testing
