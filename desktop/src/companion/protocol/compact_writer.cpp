/*
 * Builds JSON text by appending to one string, with a stack of flags, one per open container,
 * deciding where commas go. Everything except a closing bracket passes through separate() before
 * it writes, so callers never handle punctuation themselves.
 */
#include "companion/protocol/compact_writer.hpp"

#include <array>
#include <charconv>

namespace palisor::companion {
namespace {

template <class Integer>
void append_decimal(std::string& out, Integer value) {
  // The longest results, the largest unsigned and the smallest signed 64-bit value, take 20
  // characters, so to_chars cannot run out of room.
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

}  // namespace

void CompactWriter::separate() {
  // For {"a":1,"b":2}, key a finds false and sets it true, 1 only clears after_key_, and key b
  // finds true and writes the comma.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
}

CompactWriter& CompactWriter::open(char bracket) {
  separate();
  out_.push_back(bracket);
  has_items_.push_back(false);
  return *this;
}

CompactWriter& CompactWriter::close(char bracket) {
  out_.push_back(bracket);
  // The parent's flag was already set by open(), so a following sibling gets its comma.
  has_items_.pop_back();
  return *this;
}

CompactWriter& CompactWriter::key(std::string_view name) {
  separate();
  strings_.append(name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

CompactWriter& CompactWriter::string(std::string_view text) {
  separate();
  strings_.append(text);
  return *this;
}

CompactWriter& CompactWriter::raw(std::string_view json) {
  separate();
  out_.append(json);
  return *this;
}

CompactWriter& CompactWriter::unsigned_integer(std::uint64_t value) {
  separate();
  append_decimal(out_, value);
  return *this;
}

CompactWriter& CompactWriter::signed_integer(std::int64_t value) {
  separate();
  append_decimal(out_, value);
  return *this;
}

CompactWriter& CompactWriter::real(double value) {
  separate();
  strings_.append_real(value);
  return *this;
}

CompactWriter& CompactWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}

CompactWriter& CompactWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

}  // namespace palisor::companion
