// The output's lines that answer an id, and the refusal each leaves when the exit drops it.
#include "platform/shell/answer_lines.hpp"

#include <stdexcept>

namespace palisor::shell {

namespace {

// How a refusal is written: as the line's own answer with its error member (`{"reply":7,"err":…}`),
// as a page's answer with an error status and the text as its body, or as an error line naming the
// id as the line it stands for did (`{"error":"request: …","request":7}`).
enum class RefusalForm { ErrMember, TextResponse, ErrorLine };

struct AnswerLine {
  AnswerKind kind;
  std::string_view member;  // the member that holds the id (beside "error" for an error line)
  RefusalForm form;
};

// Every line the headless shell writes that answers an id. A reply answers a call, whether its
// command answered it or the shell did (too many calls, a line not read); an error line names the
// call, request or shell_op it could not use (a request's also when its file failed part-way).
constexpr AnswerLine kAnswerLines[] = {
    {AnswerKind::Reply, "reply", RefusalForm::ErrMember},
    {AnswerKind::Response, "response", RefusalForm::TextResponse},
    {AnswerKind::ShellReply, "shell_reply", RefusalForm::ErrMember},
    {AnswerKind::CallError, "call", RefusalForm::ErrorLine},
    {AnswerKind::RequestError, "request", RefusalForm::ErrorLine},
    {AnswerKind::ShellOpError, "shell_op", RefusalForm::ErrorLine},
};

const AnswerLine& answer_line(AnswerKind kind) {
  for (const AnswerLine& line : kAnswerLines) {
    if (line.kind == kind) return line;
  }
  throw std::logic_error("headless shell: an answer kind without its line");
}

}  // namespace

std::string output_json_text(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string response_line_head(std::string_view id_text, const PageResponse& response) {
  OrderedJson headers = OrderedJson::object();
  for (const auto& [name, value] : response.headers) headers[name] = value;
  std::string head = "{\"response\":";
  head += id_text;
  head += ",\"status\":" + std::to_string(response.status) + ",\"headers\":" + output_json_text(headers);
  head += ",\"body_b64\":\"";
  return head;
}

EndingRefusals::EndingRefusals(const Encode& encode)
    : response_(text_response(kEndingRefusalStatus, kEndingRefusalText)) {
  if (!encode) throw std::invalid_argument("headless shell: a Base64 codec is required");
  response_body_ = encode(response_.body);
}

std::optional<std::string> EndingRefusals::of_line(const OrderedJson& line) const {
  if (!line.is_object()) return std::nullopt;
  const bool error_line = line.contains("error");
  for (const AnswerLine& kind : kAnswerLines) {
    if ((kind.form == RefusalForm::ErrorLine) != error_line) continue;
    auto id = line.find(kind.member);
    if (id != line.end()) return of(kind.kind, output_json_text(*id));
  }
  return std::nullopt;
}

std::string EndingRefusals::of(AnswerKind kind, std::string_view id_text) const {
  const AnswerLine& row = answer_line(kind);
  std::string line;
  switch (row.form) {
    case RefusalForm::ErrMember:
      line = "{\"" + std::string(row.member) + "\":" + std::string(id_text) + ",\"err\":\"" +
             std::string(kEndingRefusalText) + "\"}";
      break;
    case RefusalForm::TextResponse:
      line = response_line_head(id_text, response_) + response_body_ + "\"}";
      break;
    case RefusalForm::ErrorLine:
      line = "{\"error\":\"" + std::string(row.member) + ": " + std::string(kEndingRefusalText) + "\",\"" +
             std::string(row.member) + "\":" + std::string(id_text) + "}";
      break;
  }
  line.push_back('\n');
  return line;
}

}  // namespace palisor::shell
