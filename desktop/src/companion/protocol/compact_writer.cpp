// Own escaping: nlohmann writes these bytes only from a built value, and the writers of the
// companion messages fill one buffer.
#include "companion/protocol/compact_writer.hpp"

#include <array>
#include <charconv>

namespace palisor::companion {
namespace {

template <class Integer>
void append_decimal(std::string& out, Integer value) {
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  constexpr std::string_view kHex = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

void CompactWriter::separate() {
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
  has_items_.pop_back();
  return *this;
}

CompactWriter& CompactWriter::key(std::string_view name) {
  separate();
  append_json_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

CompactWriter& CompactWriter::string(std::string_view text) {
  separate();
  append_json_string(out_, text);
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
