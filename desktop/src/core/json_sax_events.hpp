// The value events of nlohmann's SAX interface, forwarded to a streaming reader's own hooks: a
// scalar arrives as one value (`scalar`), a container's opening as its empty value (`open`), its
// closing as `close`, and a binary value (never in JSON text) is refused through `fail`. A reader
// derives from JsonSaxEvents<Reader> and adds `key` and `parse_error` itself.
#pragma once

#include "core/json.hpp"

#include <cstddef>
#include <utility>

namespace palisor {

template <class Reader>
class JsonSaxEvents {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return reader().scalar(Json(nullptr)); }
  bool boolean(bool v) { return reader().scalar(Json(v)); }
  bool number_integer(number_integer_t v) { return reader().scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return reader().scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return reader().scalar(Json(v)); }
  bool string(string_t& v) { return reader().scalar(Json(std::move(v))); }
  bool binary(binary_t&) { return reader().fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return reader().open(Json::object()); }
  bool start_array(std::size_t) { return reader().open(Json::array()); }
  bool end_object() { return reader().close(); }
  bool end_array() { return reader().close(); }

 private:
  Reader& reader() { return static_cast<Reader&>(*this); }
};

}  // namespace palisor
