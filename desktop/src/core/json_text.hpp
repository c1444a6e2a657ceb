// Writing one JSON value straight into text, member by member, with the same bytes as the
// shell's writer makes of the equivalent tree (compact, UTF-8 passed through, invalid UTF-8
// replaced, integers as integers, reals in the library's shortest form, a non-finite real as
// null). Every value goes through the JSON library's own serializer, so escapes and number forms
// cannot drift from the tree's. One writer per answer, on one thread.
//
// A list command writes its rows as they are read instead of building the whole array first:
//   JsonTextWriter out;
//   out.begin_array();
//   for (each row) { out.begin_object(); out.key(kIdKey); out.value(std::move(id)); … out.end_object(); }
//   out.end_array();
//   return std::move(out).finish();   // a WrittenJson for the answer
#pragma once

#include "core/json.hpp"
#include "platform/shell/ipc.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace palisor {

using WrittenJson = shell::WrittenJson;

// Appends texts as JSON strings (quotes included) and reals to one buffer, with the bytes the
// shell's writer makes of them, for writers that fill a buffer of their own. Bound to `out` for
// its lifetime.
class JsonStringAppender {
 public:
  explicit JsonStringAppender(std::string& out);
  JsonStringAppender(const JsonStringAppender&) = delete;
  JsonStringAppender& operator=(const JsonStringAppender&) = delete;
  ~JsonStringAppender();

  void append(std::string_view text);
  // The shortest form that reads back to the same double, a whole number with ".0"; not finite: null.
  void append_real(double number);

 private:
  std::string* out_;
  std::unique_ptr<nlohmann::detail::serializer<OrderedJson>> serializer_;
};

class JsonTextWriter {
 public:
  JsonTextWriter();
  JsonTextWriter(const JsonTextWriter&) = delete;
  JsonTextWriter& operator=(const JsonTextWriter&) = delete;
  ~JsonTextWriter();

  // A member name as the writer puts it before its value: the quoted, escaped name and ":".
  // Made once per name (a table of keys), then handed to key().
  static std::string written_key(std::string_view name);

  void begin_array();
  void end_array();
  void begin_object();
  void end_object();
  // The next member of the open object; `written` comes from written_key().
  void key(std::string_view written);

  void null();
  void value(bool flag);
  void value(std::int64_t number);
  void value(double number);  // not finite: null
  void value(std::string&& text);
  void value(const Json& document);
  void value(const OrderedJson& document);

  // The text written so far, as the answer's value.
  WrittenJson finish() &&;

 private:
  void separate();   // the comma before a value or member that follows another
  void after_value();  // starts a new piece once the current one is large

  // The current piece; the serializers write into it. Full pieces move to `pieces_`.
  std::string current_;
  std::vector<std::string> pieces_;
  bool needs_comma_ = false;
  std::unique_ptr<nlohmann::detail::serializer<Json>> plain_;
  std::unique_ptr<nlohmann::detail::serializer<OrderedJson>> ordered_;
};

}  // namespace palisor
