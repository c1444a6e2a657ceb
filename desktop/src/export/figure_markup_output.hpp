// The rewritten markup of a figure, written twice by the same code: once only counting its bytes,
// so that a rewrite that would pass its bound is refused before anything is copied, and once into
// the text, reserved at its counted size; either way it may measure the longest tag written, as
// librsvg's XML parser reads a tag whole. Header only; one output per thread.
#pragma once

#include "core/base64.hpp"

#include <algorithm>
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
  // Appends to `text` too; past `cap` bytes it drops the text and only counts on.
  explicit MarkupOutput(std::string& text, std::size_t cap = std::string::npos) : text_(&text), cap_(cap) {}

  void put(std::string_view piece) {
    size_ += piece.size();
    if (measure_ != Measure::Off) measure(piece);
    if (text_ && keeps_text()) text_->append(piece);
  }
  void put(char c) { put(std::string_view(&c, 1)); }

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
    measure_inside((bytes.size() + 2) / 3 * 4);
    size_ += (bytes.size() + 2) / 3 * 4;
    if (text_ && keeps_text()) {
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
  // Counts `bytes` more without writing them: on a counting output, a piece whose size is known,
  // inside a tag's value when tags are measured.
  void count(std::size_t bytes) {
    measure_inside(bytes);
    size_ += bytes;
  }

  // Measures the tags put from here on, each from its '<' to its '>' (a value between quotes read
  // as text), until measured_tag() answers the longest; a tag still open then is counted with
  // `still_open` bytes more (the ">" or "/>" the text holds after it).
  void measure_tags() {
    measure_ = Measure::Text;
    tag_ = 0;
    longest_tag_ = 0;
  }
  std::size_t measured_tag(std::size_t still_open) {
    if (measure_ != Measure::Off && measure_ != Measure::Text) longest_tag_ = std::max(longest_tag_, tag_ + still_open);
    measure_ = Measure::Off;
    return longest_tag_;
  }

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
  // Where the measure stands: outside tags, inside one, inside one of its values.
  enum class Measure : std::uint8_t { Off, Text, Tag, Value };

  void measure(std::string_view piece) {
    while (!piece.empty()) {
      if (measure_ == Measure::Text) {
        const std::size_t open = piece.find('<');
        if (open == std::string_view::npos) return;
        measure_ = Measure::Tag;
        tag_ = 0;
        piece.remove_prefix(open);
      }
      const std::size_t stop =
          measure_ == Measure::Tag ? piece.find_first_of("\"'>", tag_ == 0 ? 1 : 0) : piece.find(quote_);
      if (stop == std::string_view::npos) {
        tag_ += piece.size();
        return;
      }
      tag_ += stop + 1;
      const char c = piece[stop];
      piece.remove_prefix(stop + 1);
      if (measure_ == Measure::Value) {
        measure_ = Measure::Tag;
      } else if (c == '>') {
        longest_tag_ = std::max(longest_tag_, tag_);
        measure_ = Measure::Text;
      } else {
        quote_ = c;
        measure_ = Measure::Value;
      }
    }
  }
  // Whether the text is kept still: false once the output passed its cap, when it drops the text.
  bool keeps_text() {
    if (size_ <= cap_) return true;
    *text_ = std::string();
    text_ = nullptr;
    return false;
  }
  void measure_inside(std::size_t bytes) {
    if (measure_ == Measure::Tag || measure_ == Measure::Value) tag_ += bytes;
  }

  std::string* text_ = nullptr;
  std::size_t cap_ = std::string::npos;
  std::size_t size_ = 0;
  Measure measure_ = Measure::Off;
  char quote_ = '"';
  std::size_t tag_ = 0;  // the bytes of the tag being read so far
  std::size_t longest_tag_ = 0;
};

}  // namespace palisor::exports
