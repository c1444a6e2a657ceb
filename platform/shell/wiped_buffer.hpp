// WipedBuffer: a growable run of bytes that may hold a secret (an input line of the headless
// shell), in pages of its own that grow and shrink by moving the pages, never by copying the bytes:
// no copy is left in freed memory, and a buffer growing to hold a long line takes no more memory
// than the line (a copying growth holds the old bytes and the new together). Every byte is wiped
// before its pages go back. One thread at a time.
#pragma once

#include <cstddef>

namespace palisor::shell {

class WipedBuffer {
 public:
  WipedBuffer() = default;
  ~WipedBuffer();  // release()
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

  // Room for `bytes` more past size(), answered as where they go; commit() takes those written.
  // Throws std::bad_alloc when the pages cannot be had.
  char* room(std::size_t bytes);
  void commit(std::size_t bytes) { size_ += bytes; }
  void append(const char* bytes, std::size_t size);
  // Wipes the bytes from `size` on and drops them.
  void truncate(std::size_t size);
  // Moves the first `bytes` to the end of `to` and keeps the rest at the front here; when `to`
  // holds nothing, only the shorter of the two parts is copied (the other stays in its pages).
  void split_front_into(std::size_t bytes, WipedBuffer& to);
  // Gives back the pages past what is held, keeping room for at least `floor` bytes.
  void shrink(std::size_t floor);
  // Wipes what is held and gives every page back.
  void release();
  void swap(WipedBuffer& other) noexcept;

 private:
  void reserve(std::size_t capacity);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace palisor::shell
