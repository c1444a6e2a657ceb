// The wiped buffer's pages: an anonymous mapping that mremap grows and shrinks in place or moves.
#include "platform/shell/wiped_buffer.hpp"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace palisor::shell {
namespace {

constexpr std::size_t kLeastCapacity = 64u << 10;

// Rounds up to whole pages: with 4096-byte pages, 65537 becomes 69632.
std::size_t page_rounded(std::size_t bytes) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace

WipedBuffer::~WipedBuffer() { release(); }

void WipedBuffer::reserve(std::size_t capacity) {
  capacity = page_rounded(capacity);
  void* pages = data_ == nullptr ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                 : ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
  // A failed mremap leaves the old mapping as it was, and the fields change only after this check,
  // so the buffer keeps its contents when this throws.
  if (pages == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(pages);
  capacity_ = capacity;
}

char* WipedBuffer::room(std::size_t bytes) {
  // Doubling keeps the number of remaps low: a full 64 KiB buffer asked for one byte more grows to
  // 128 KiB. Growth may move the pages, so earlier pointers into them end here.
  if (capacity_ - size_ < bytes) reserve(std::max({size_ + bytes, 2 * capacity_, kLeastCapacity}));
  return data_ + size_;
}

void WipedBuffer::append(const char* bytes, std::size_t size) {
  if (size == 0) return;
  // `bytes` must not point into this buffer, since room() may move the pages before the copy.
  std::memcpy(room(size), bytes, size);
  size_ += size;
}

void WipedBuffer::truncate(std::size_t size) {
  if (size >= size_) return;
  OPENSSL_cleanse(data_ + size, size_ - size);
  size_ = size;
}

void WipedBuffer::split_front_into(std::size_t bytes, WipedBuffer& to) {
  bytes = std::min(bytes, size_);
  const std::size_t rest = size_ - bytes;
  // With 100 bytes held, splitting off 30 copies them out and moves 70 down; splitting off 80 into
  // an empty `to` swaps and copies back only 20. Bytes already in `to` must stay in front, which
  // rules out the swap.
  if (bytes <= rest || to.size_ > 0) {
    to.append(data_, bytes);
    std::memmove(data_, data_ + bytes, rest);
    truncate(rest);
    return;
  }
  swap(to);  // the front stays where it is, in `to`; the rest is copied back here
  append(to.data_ + bytes, rest);
  to.truncate(bytes);
}

void WipedBuffer::shrink(std::size_t floor) {
  if (data_ == nullptr) return;
  const std::size_t keep = page_rounded(std::max({size_, floor, kLeastCapacity}));
  if (keep >= capacity_) return;
  // Without MREMAP_MAYMOVE the address stays the same, so data_ needs no update.
  if (::mremap(data_, capacity_, keep, 0) == MAP_FAILED) return;  // a mapping can always shrink in place
  capacity_ = keep;
}

void WipedBuffer::release() {
  if (data_ == nullptr) return;
  OPENSSL_cleanse(data_, size_);
  ::munmap(data_, capacity_);
  // Cleared fields make a second release() do nothing and let the next reserve() map afresh.
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void WipedBuffer::swap(WipedBuffer& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
}

}  // namespace palisor::shell
