/*
 * Asks the inference program how many tokens a text has and turns its reply into a number. The
 * model is resolved first because its runtime decides which program must run; the request then
 * travels in the callback given to the start. Once the program is up, the callback takes the
 * generation permit, sends the request and parses the answer. A failure at any of these steps
 * reaches the caller through the same completion callback.
 */
#include "sidecar/token_count.hpp"

#include "models/serving_model.hpp"
#include "sidecar/generation_admission.hpp"
#include "sidecar/message_debug.hpp"
#include "sidecar/request_exchange.hpp"
#include "sidecar/sidecar_supervisor.hpp"

#include <fmt/format.h>

#include <limits>

namespace palisor::sidecar {

std::expected<std::uint64_t, std::string> parse_token_count(std::string_view text) {
  auto fail = [](std::string_view reason) {
    return std::unexpected(fmt::format("Failed to parse token count: {}", reason));
  };
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  if (digits.empty()) return fail("invalid digit found in string");
  std::uint64_t value = 0;
  bool overflow = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. At 1844674407370955161, a next digit 5 still
    // fits (the 64-bit maximum) and 6 doesn't. The loop continues after an overflow so that a
    // later non-digit is reported as an invalid digit instead.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
    else value = value * 10 + digit;
  }
  if (overflow) return fail("number too large to fit in target type");
  return value;
}

namespace {

// The count once the program runs: under the generation permit, the request and its answer.
std::expected<std::uint64_t, std::string> count_when_ready(SidecarProcessState& state, const AppHandle& app,
                                                           TokenCountRequest request) {
  // The permit stays in scope until the reply has been handled, so it is held for the whole
  // exchange.
  auto permit = try_generation_permit(state);
  if (!permit) return std::unexpected(std::string(kCountDuringGeneration));
  auto reply = sidecar_request_timeout(state, app, std::move(request));
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (const auto* response = std::get_if<Response>(&*reply)) {
    // An error inside a response wins over its text, which is then not parsed.
    if (response->error) return std::unexpected(*response->error);
    return parse_token_count(response->text);
  }
  if (const auto* error = std::get_if<Error>(&*reply)) return std::unexpected(error->message);
  return std::unexpected(fmt::format("Unexpected response: {}", debug_sidecar_message(*reply)));
}

}  // namespace

void count_tokens(const std::shared_ptr<SidecarProcessState>& state, const AppHandle& app,
                  const models::ModelCatalogue& catalogue, std::string text, std::string_view model, CountDone done,
                  const IoPorts& io, std::string label) {
  auto target = models::resolve_serving_model(catalogue, model, io);
  if (!target) return done(std::unexpected(std::move(target.error())));
  // Held by shared pointer because std::function may copy its callable: a copy then shares the
  // request instead of duplicating the text. The callback moves the request out, so it can serve
  // one call only.
  auto request = std::make_shared<TokenCountRequest>(
      TokenCountRequest{std::move(text), std::move(target->model_path), std::move(target->model_revision)});
  ensure_sidecar_running(
      app, target->runtime,
      [state, app, request, done = std::move(done)](std::expected<void, std::string> running) {
        if (!running) return done(std::unexpected(std::move(running.error())));
        done(count_when_ready(*state, app, std::move(*request)));
      },
      std::move(label));
}

}  // namespace palisor::sidecar
