#include "prompts/web_prompt_texts.hpp"

#include "prompts/prompt_set_choice.hpp"

#include <algorithm>
#include <utility>

namespace palisor::prompts {
namespace {

namespace pl = prompt_library;

// select_released_pack checks a pack against the web set for every name it does not know as a task.
constexpr std::string_view kWebPurpose = "web_prompt_text";

}  // namespace

std::vector<std::string> record_fields(std::type_identity<WebPromptTexts>) {
  std::vector<std::string> keys(pl::kWebPromptKeys.begin(), pl::kWebPromptKeys.end());
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::expected<pl::WebPromptSet, std::string> web_prompt_texts_for_request(PackStore& store, ServingRequests& requests,
                                                                         const std::optional<std::string>& id,
                                                                         const PackRegistry& registry,
                                                                         const IoPorts& io) {
  SharedPack released;
  if (id) {
    auto lease = serving_lease_released(requests, *id);  // a lease of any task serves
    if (!lease) return std::unexpected(std::move(lease.error()));
    released = (*lease)->pack;
  } else if (!registry.adapters.empty() || !registry.packs.empty()) {
    released = select_released_pack(kWebPurpose, registry.adapters, registry.packs, io);
    if (!released) return std::unexpected(std::string("AI is not ready to generate yet."));
  }
  if (released) return pl::web_prompts_from_pack(*released);
  auto held = loaded_pack_or_error(store.web, registry);
  if (!held) return std::unexpected(std::move(held.error()));
  return **held;  // the shared set stays as it is; the reply gets a copy of its map
}

OrderedJson serialize_web_prompt_texts(const pl::WebPromptSet& texts) {
  OrderedJson object = OrderedJson::object();
  for (const auto& [key, text] : texts) object[key] = text;
  return object;
}

}  // namespace palisor::prompts
