// The answer of a line not acted on, from the addressing members at its head.
#include "platform/shell/refused_line.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace palisor::shell {

namespace {

// The addressing members at the head of a refused line: the library's event reader stops at the
// first member that is not one of them (or not a number or text), so the strings of the arguments,
// which may hold a passphrase, are never read into a buffer; a head cut short is read as far as
// it goes.
class RefusedLineHead {
 public:
  std::map<std::string, Json, std::less<>> members;  // "call", "cmd", "request", "shell_op"

  bool null() { return skip(); }
  bool boolean(bool) { return skip(); }
  // A number is kept only once what follows it shows it whole: a head cut inside "12345" reads
  // "1", which would be another call's id.
  bool number_integer(Json::number_integer_t value) { return hold(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return hold(Json(value)); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return skip(); }
  bool string(Json::string_t& value) { return take(Json(value)); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return depth_++ == 0; }
  bool end_object() {
    keep_held();
    return false;
  }
  bool start_array(std::size_t) { return false; }
  bool end_array() { return false; }
  bool key(Json::string_t& name) {
    keep_held();
    if (name != "call" && name != "cmd" && name != "request" && name != "shell_op" && name != "window") return false;
    key_ = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool skip() { return !key_.empty(); }
  bool take(Json value) {
    if (key_.empty()) return false;
    members[std::exchange(key_, std::string())] = std::move(value);
    return true;
  }
  bool hold(Json value) {
    if (key_.empty()) return false;
    held_.emplace(std::exchange(key_, std::string()), std::move(value));
    return true;
  }
  void keep_held() {
    if (held_) members[std::move(held_->first)] = std::move(held_->second);
    held_.reset();
  }
  int depth_ = 0;
  std::string key_;
  std::optional<std::pair<std::string, Json>> held_;  // a number not yet seen to end
};

}  // namespace

OrderedJson refusal_of_line(std::string_view head, std::string_view reason, std::string_view unaddressed) {
  RefusedLineHead read;
  (void)Json::sax_parse(head.begin(), head.end(), &read, Json::input_format_t::json, false);
  const auto id_of = [&](const char* member) -> const Json* {
    auto found = read.members.find(member);
    return found != read.members.end() && (found->second.is_number_integer() || found->second.is_string())
               ? &found->second
               : nullptr;
  };
  OrderedJson out;
  const Json* call = id_of("call");
  const auto cmd = read.members.find("cmd");
  if (call != nullptr && cmd != read.members.end() && cmd->second.is_string()) {
    out["reply"] = *call;
    out["err"] = "command " + cmd->second.get<std::string>() + " was not run: " + std::string(reason);
    return out;
  }
  for (const char* kind : {"call", "request", "shell_op"}) {
    const Json* id = id_of(kind);
    if (id == nullptr) continue;
    out["error"] = std::string(kind) + ": the line was not read: " + std::string(reason);
    out[kind] = *id;
    return out;
  }
  out["error"] = std::string(unaddressed);
  return out;
}

}  // namespace palisor::shell
