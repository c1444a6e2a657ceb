/*
 * Builds compact JSON text by plain appends for punctuation and the library's serializers for
 * values, both onto the same string, so their output lands in call order. JsonTextWriter brackets
 * each value between separate(), which puts the comma, and after_value(), which notes that the
 * next sibling needs one and may close the piece. Callers must balance begin and end calls and put
 * key() before each member's value, as nesting is not tracked. finish() comes last and hands over
 * the pieces, which form the text when joined in order.
 */
#include "core/json_text.hpp"

#include <algorithm>
#include <utility>

namespace palisor {

namespace {

using nlohmann::detail::error_handler_t;
using nlohmann::detail::output_adapter;

// A piece is closed at the first value boundary past this size.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

}  // namespace

JsonStringAppender::JsonStringAppender(std::string& out)
    : out_(&out),
      serializer_(std::make_unique<nlohmann::detail::serializer<OrderedJson>>(output_adapter<char, std::string>(out),
                                                                              ' ', error_handler_t::replace)) {}

JsonStringAppender::~JsonStringAppender() = default;

void JsonStringAppender::append(std::string_view text) {
  // Printable ASCII other than the quote and the backslash is written as it is by any JSON
  // writer; everything else (escapes, UTF-8 checks) is left to the library's serializer.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
  });
  if (!plain) {
    serializer_->dump(OrderedJson(std::string(text)), false, false, 0);
    return;
  }
  std::string& out = *out_;
  out.push_back('"');
  out.append(text);
  out.push_back('"');
}

void JsonStringAppender::append_real(double number) { serializer_->dump(OrderedJson(number), false, false, 0); }

// Both serializers hold on to current_ itself, so it must stay the same string object for the
// writer's lifetime; only its contents may be moved out.
JsonTextWriter::JsonTextWriter()
    : plain_(std::make_unique<nlohmann::detail::serializer<Json>>(output_adapter<char, std::string>(current_), ' ',
                                                                  error_handler_t::replace)),
      ordered_(std::make_unique<nlohmann::detail::serializer<OrderedJson>>(
          output_adapter<char, std::string>(current_), ' ', error_handler_t::replace)) {}

JsonTextWriter::~JsonTextWriter() = default;

std::string JsonTextWriter::written_key(std::string_view name) {
  std::string text;
  JsonStringAppender(text).append(name);
  text.push_back(':');
  return text;
}

// One flag serves every depth, since a closing bracket counts as a finished value. For [1,2]: "["
// clears it, 1 sets it, 2 gets ",2", and "]" never asks for a comma.
void JsonTextWriter::separate() {
  if (needs_comma_) current_.push_back(',');
}

void JsonTextWriter::after_value() {
  needs_comma_ = true;
  if (current_.size() < kPieceBytes) return;
  pieces_.push_back(std::move(current_));
  current_.clear();  // a moved-from string is valid but unspecified; the serializers keep writing here
  // The spare quarter lets a value that crosses the limit often fit without regrowing the string.
  current_.reserve(kPieceBytes + kPieceBytes / 4);
}

void JsonTextWriter::begin_array() {
  separate();
  current_.push_back('[');
  needs_comma_ = false;
}

void JsonTextWriter::end_array() {
  current_.push_back(']');
  after_value();
}

void JsonTextWriter::begin_object() {
  separate();
  current_.push_back('{');
  needs_comma_ = false;
}

void JsonTextWriter::end_object() {
  current_.push_back('}');
  after_value();
}

void JsonTextWriter::key(std::string_view written) {
  separate();
  current_.append(written);
  // The value after the colon must not get a comma of its own.
  needs_comma_ = false;
}

void JsonTextWriter::null() {
  separate();
  current_.append("null");
  after_value();
}

void JsonTextWriter::value(bool flag) {
  separate();
  current_.append(flag ? "true" : "false");
  after_value();
}

void JsonTextWriter::value(std::int64_t number) {
  separate();
  ordered_->dump(OrderedJson(number), false, false, 0);
  after_value();
}

void JsonTextWriter::value(double number) {
  separate();
  ordered_->dump(OrderedJson(number), false, false, 0);
  after_value();
}

void JsonTextWriter::value(std::string&& text) {
  separate();
  ordered_->dump(OrderedJson(std::move(text)), false, false, 0);
  after_value();
}

void JsonTextWriter::value(const Json& document) {
  separate();
  plain_->dump(document, false, false, 0);
  after_value();
}

void JsonTextWriter::value(const OrderedJson& document) {
  separate();
  ordered_->dump(document, false, false, 0);
  after_value();
}

WrittenJson JsonTextWriter::finish() && {
  // An empty last piece is dropped unless it is the only one, so the result holds at least one
  // piece.
  if (!current_.empty() || pieces_.empty()) pieces_.push_back(std::move(current_));
  return WrittenJson(std::move(pieces_));
}

}  // namespace palisor
