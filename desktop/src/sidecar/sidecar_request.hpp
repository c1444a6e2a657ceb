// The requests this program writes to the inference program, and their line: compact JSON with
// "type" first and the other members in protocol order, absent optional values left out (never
// null), 32-bit floats in their shortest form (not finite: null), ended by one "\n".
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace palisor::sidecar {

struct PingRequest {};
struct ShutdownRequest {};
struct CancelRequest {};
struct TokenCountRequest {
  std::string prompt;
  std::string model_path;
  std::optional<std::string> model_revision;
};
// What "generate" and "generate_stream" carry.
struct GenerateParams {
  std::string prompt;
  std::string model_path;
  std::optional<std::string> model_revision;
  std::optional<std::string> adapter_path;
  std::optional<std::string> json_schema;  // the schema's text, sent as a JSON string
  std::int32_t max_tokens = 0;
  std::uint32_t context_size = 0;
  float temperature = 0;
  float min_p = 0;
  float top_p = 0;
  float repeat_penalty = 0;
  std::int32_t repeat_last_n = 0;
  std::vector<std::string> stop_tokens;
};
struct GenerateRequest {
  GenerateParams params;
};
struct GenerateStreamRequest {
  GenerateParams params;
};

using SidecarRequest = std::variant<PingRequest, ShutdownRequest, CancelRequest, TokenCountRequest, GenerateRequest,
                                    GenerateStreamRequest>;

// The request's whole line, "\n" included.
std::string sidecar_request_line(const SidecarRequest& request);

}  // namespace palisor::sidecar
