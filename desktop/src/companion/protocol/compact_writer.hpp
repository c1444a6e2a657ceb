// CompactWriter: the companion messages' canonical JSON, written straight into one buffer
// without building a value first: no white space, members in the order the caller writes them,
// strings escaped as JSON requires and no further ("\"", "\\", \b \f \n \r \t, every other
// control as lowercase \u00xx; "/" and all other text, non-ASCII included, as they are). The same
// bytes as core's write_json. One writer per message; not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::companion {

// Appends the text as a JSON string, quotes included. The text must be well-formed UTF-8.
void append_json_string(std::string& out, std::string_view text);

class CompactWriter {
 public:
  explicit CompactWriter(std::size_t reserve = 128) { out_.reserve(reserve); }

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
  CompactWriter& boolean(bool value);
  CompactWriter& null();

  // The text written so far; take() leaves the writer empty.
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  CompactWriter& open(char bracket);
  CompactWriter& close(char bracket);
  // Writes the comma that separates this value from the one before it, unless it follows a key.
  void separate();

  std::string out_;
  std::vector<bool> has_items_;  // one per open container: whether something was written in it
  bool after_key_ = false;
};

}  // namespace palisor::companion
