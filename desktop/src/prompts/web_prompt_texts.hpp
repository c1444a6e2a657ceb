// The texts of the prompts the web front end assembles itself: the 54 "web." entries of the
// prompt pack released to a serving request of any task, or without one of the best stored
// released pack; the web set of PackStore serves only a lease without a pack, or a registry that
// lists neither packs nor adapters. Any thread; reads stored pack files (a bad one is removed).
#pragma once

#include "core/io_ports.hpp"
#include "core/json.hpp"
#include "prompt_library/prompt_sets.hpp"
#include "prompts/pack_store.hpp"
#include "serving_request/released_pack.hpp"

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace palisor::prompts {

// The reply object's record, for the command reference: the 54 keys in byte order.
struct WebPromptTexts {};
std::vector<std::string> record_fields(std::type_identity<WebPromptTexts>);

// The web texts by key, or the failure text: the lease's errors, "AI is not ready to generate
// yet." when no candidate pack is stored, readable and complete, the missing-entry text of a
// lease's pack, the slot's poisoned lock, or the texts of an empty slot (loaded_pack_or_error).
// Each candidate passed over is logged as a "[serving]" warning.
std::expected<prompt_library::WebPromptSet, std::string> web_prompt_texts_for_request(
    PackStore& store, ServingRequests& requests, const std::optional<std::string>& id,
    const PackRegistry& registry = program_pack_registry(), const IoPorts& io = {});

// One object, the members in map order.
OrderedJson serialize_web_prompt_texts(const prompt_library::WebPromptSet& texts);

}  // namespace palisor::prompts
