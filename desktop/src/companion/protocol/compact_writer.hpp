// CompactWriter: the companion messages' canonical JSON, written straight into one buffer
// without building a value first: no white space, members in the order the caller writes them,
// strings escaped as JSON requires and no further ("\"", "\\", \b \f \n \r \t, every other
// control as lowercase \u00xx; "/" and all other text, non-ASCII included, as they are): strings
// go through core's JsonStringAppender, so the bytes are those of core's write_json. One writer
// per message; not shared between threads.
#pragma once

#include "core/json_text.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace palisor::companion {

class CompactWriter {
 public:
  explicit CompactWriter(std::size_t reserve = 128) : strings_(out_) { out_.reserve(reserve); }
  // Appends to a buffer that already holds text (written as a separate value of its own).
  explicit CompactWriter(std::string&& buffer) : out_(std::move(buffer)), strings_(out_) {}
  CompactWriter(const CompactWriter&) = delete;
  CompactWriter& operator=(const CompactWriter&) = delete;

  // Containers; members of an object are a key() followed by one value.
  CompactWriter& begin_object() { return open('{'); }
  CompactWriter& end_object() { return close('}'); }
  CompactWriter& begin_array() { return open('['); }
  CompactWriter& end_array() { return close(']'); }
  CompactWriter& key(std::string_view name);

  // Values.
  CompactWriter& string(std::string_view text);
  CompactWriter& unsigned_integer(std::uint64_t value);
  CompactWriter& signed_integer(std::int64_t value);
  CompactWriter& real(double value);  // 12 as 12.0
  CompactWriter& boolean(bool value);
  CompactWriter& null();

  // JSON text put in as it stands (a value kept byte for byte from its input).
  CompactWriter& raw(std::string_view json);

  // The text written so far; take() leaves the writer empty.
  const std::string& text() const { return out_; }
  std::string take() {
    std::string taken = std::move(out_);
    out_.clear();
    return taken;
  }

 private:
  CompactWriter& open(char bracket);
  CompactWriter& close(char bracket);
  // Writes the comma that separates this value from the one before it, unless it follows a key.
  void separate();

  std::string out_;
  JsonStringAppender strings_;  // writes into out_
  std::vector<bool> has_items_;  // one per open container: whether something was written in it
  bool after_key_ = false;
};

// A desktop message tagged by "kind": {"v":v,"kind":<the kind's name>, then what
// write_members(out, kind) writes}, for a variant of kinds that each carry a static `name`.
template <class Variant, class WriteMembers>
std::string write_tagged_message(std::uint8_t v, const Variant& body, WriteMembers&& write_members) {
  CompactWriter out;
  out.begin_object().key("v").unsigned_integer(v);
  std::visit([&](const auto& kind) {
    out.key("kind").string(kind.name);
    write_members(out, kind);
  }, body);
  out.end_object();
  return out.take();
}

}  // namespace palisor::companion
