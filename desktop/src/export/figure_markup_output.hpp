// The rewritten markup of a figure, written twice by the same code: once only counting its bytes,
// so that a rewrite that would pass its bound is refused before anything is copied, and once into
// the text, reserved at its counted size. Header only; one output per thread.
#pragma once

#include "core/base64.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace palisor::exports {

class MarkupOutput {
 public:
  // Counts only.
  MarkupOutput() = default;
  // Appends to `text` too.
  explicit MarkupOutput(std::string& text) : text_(&text) {}

  void put(std::string_view piece) {
    size_ += piece.size();
    if (text_) text_->append(piece);
  }
  void put(char c) {
    ++size_;
    if (text_) text_->push_back(c);
  }

  // A text put into an attribute between either quotes: '&', '<', '"' and "'" as references.
  void put_escaped(std::string_view piece) {
    std::size_t from = 0;
    for (std::size_t at = 0; at < piece.size(); ++at) {
      const char c = piece[at];
      const std::string_view reference = c == '&'    ? "&amp;"
                                         : c == '<'  ? "&lt;"
                                         : c == '"'  ? "&quot;"
                                         : c == '\'' ? "&apos;"
                                                     : "";
      if (reference.empty()) continue;
      put(piece.substr(from, at - from));
      put(reference);
      from = at + 1;
    }
    put(piece.substr(from));
  }

  // The standard base64 of the bytes, with padding.
  void put_base64(std::string_view bytes) {
    size_ += (bytes.size() + 2) / 3 * 4;
    if (text_) {
      base64::encode_append(*text_, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
  }

  // An attribute with a space before it, its value as given (already written for the markup).
  void put_attribute(std::string_view name, std::string_view value, char quote = '"') {
    put(' ');
    put(name);
    put('=');
    put(quote);
    put(value);
    put(quote);
  }

  // Whether the output holds its text (false: it only counts).
  bool writes() const { return text_ != nullptr; }
  // Counts `bytes` more without writing them: on a counting output, a piece whose size is known.
  void count(std::size_t bytes) { size_ += bytes; }

  // The size of the text put_escaped writes.
  static std::size_t escaped_size(std::string_view piece) {
    std::size_t size = piece.size();
    for (char c : piece) {
      if (c == '&') size += 4;
      if (c == '<') size += 3;
      if (c == '"' || c == '\'') size += 5;
    }
    return size;
  }

  std::size_t size() const { return size_; }

 private:
  std::string* text_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace palisor::exports
