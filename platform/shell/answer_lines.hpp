// The lines of the headless shell's output that answer an id an input line carried (a call, a page
// request, a shell operation), in one table, each with the short refusal that stands in its place
// when the program ends before the output takes it. The output asks it of every line it writes, so a
// kind of line listed here is refused at the exit however it is written. Any thread.
#pragma once

#include "platform/shell/ipc.hpp"
#include "platform/shell/page_server.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace palisor::shell {

// The error text of an answer the output did not take while the program was ending.
inline constexpr std::string_view kEndingRefusalText = "Palisor is ending: the answer was not sent";
// The status of a page request's answer refused so, with that text as its plain-text body.
inline constexpr int kEndingRefusalStatus = 503;

// The kinds of output line that answer an id.
enum class AnswerKind { Reply, Response, ShellReply, CallError, RequestError, ShellOpError };

// The JSON text of an output value as the output writes it (invalid UTF-8 replaced).
std::string output_json_text(const OrderedJson& value);

// The head of a page request's answer line: its members up to the opening quote of `body_b64`.
std::string response_line_head(std::string_view id_text, const PageResponse& response);

class EndingRefusals {
 public:
  using Encode = std::function<std::string(std::span<const std::uint8_t>)>;
  // `encode` is the shell's Base64 encoder (a page request's refusal carries its text as its body).
  explicit EndingRefusals(const Encode& encode);

  // The refusal (with its line feed) that stands for the output line `line`, or nothing when the
  // line answers no id.
  std::optional<std::string> of_line(const OrderedJson& line) const;
  // The refusal of an answer of `kind` to the id written `id_text`.
  std::string of(AnswerKind kind, std::string_view id_text) const;

 private:
  PageResponse response_;      // a page request's refusal: its status, headers and text
  std::string response_body_;  // that text in Base64
};

}  // namespace palisor::shell
