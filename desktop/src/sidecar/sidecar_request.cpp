/*
 * Encodes a request as one line of JSON text. The alternative held by the variant picks the tag
 * and members, small helpers build the object, and the result is written out and given its line
 * end. Members go out in the order they are assigned, so moving a statement changes the line.
 */
#include "sidecar/sidecar_request.hpp"

#include "core/overloaded.hpp"
#include "core/json.hpp"
#include "core/json_f32.hpp"

namespace palisor::sidecar {
namespace {

// An absent value adds no key at all; an empty string is still a value and is sent as "".
void put_optional(OrderedJson& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = *value;
}

OrderedJson generate_object(const char* type, const GenerateParams& p) {
  OrderedJson object;
  object["type"] = type;
  object["prompt"] = p.prompt;
  object["model_path"] = p.model_path;
  put_optional(object, "model_revision", p.model_revision);
  put_optional(object, "adapter_path", p.adapter_path);
  put_optional(object, "json_schema", p.json_schema);
  object["max_tokens"] = p.max_tokens;
  object["context_size"] = p.context_size;
  object["temperature"] = json_f32(p.temperature);
  object["min_p"] = json_f32(p.min_p);
  object["top_p"] = json_f32(p.top_p);
  object["repeat_penalty"] = json_f32(p.repeat_penalty);
  object["repeat_last_n"] = p.repeat_last_n;
  // Made an array first, so a request without stop tokens sends [] instead of leaving the member
  // out.
  object["stop_tokens"] = OrderedJson::array();
  for (const std::string& token : p.stop_tokens) object["stop_tokens"].push_back(token);
  return object;
}

OrderedJson tagged(const char* type) {
  OrderedJson object;
  object["type"] = type;
  return object;
}

}  // namespace

std::string sidecar_request_line(const SidecarRequest& request) {
  // Each alternative needs a lambda here, or the visit does not compile. A ping becomes
  // {"type":"ping"} before the newline is added.
  const OrderedJson object = std::visit(
      Overloaded{
          [](const PingRequest&) { return tagged("ping"); },
          [](const ShutdownRequest&) { return tagged("shutdown"); },
          [](const CancelRequest&) { return tagged("cancel"); },
          [](const TokenCountRequest& r) {
            OrderedJson object = tagged("token_count");
            object["prompt"] = r.prompt;
            object["model_path"] = r.model_path;
            put_optional(object, "model_revision", r.model_revision);
            return object;
          },
          [](const GenerateRequest& r) { return generate_object("generate", r.params); },
          [](const GenerateStreamRequest& r) { return generate_object("generate_stream", r.params); },
      },
      request);
  std::string line = write_json(object);
  // JSON escapes newlines inside strings, so even a prompt of many lines stays one line on the
  // wire.
  line.push_back('\n');
  return line;
}

}  // namespace palisor::sidecar
