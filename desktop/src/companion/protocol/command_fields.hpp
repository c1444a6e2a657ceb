// The field tables of the message kinds, shared by the body reader and the writer of the
// "companion:cmd" payload, so both read and write every field under one name in one order: the
// declaration order, which is also the written order. Internal to the protocol sources.
#pragma once

#include "companion/protocol/command_body.hpp"

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace palisor::companion::fields {

// One field of a kind: its wire name and its member. A defaulted field (the one list that is
// empty when missing) is neither required nor optional.
template <class S, class M>
struct Field {
  std::string_view name;
  M S::*member;
  bool defaulted = false;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class S, class M>
constexpr bool is_required(const Field<S, M>& field) {
  return !IsOptional<M>::value && !field.defaulted;
}

// The fields of each kind in declaration order; unit kinds have none.
template <class S>
struct FieldsOf {
  static constexpr std::tuple<> list{};
};

using namespace body;  // the tables below name every kind's members

template <>
struct FieldsOf<Mark> {
  static constexpr std::tuple list{Field{"target", &Mark::target}, Field{"interval", &Mark::interval},
                                   Field{"value", &Mark::value}, Field{"subject", &Mark::subject}};
};
template <>
struct FieldsOf<MarkMts> {
  static constexpr std::tuple list{Field{"value", &MarkMts::value}, Field{"interval", &MarkMts::interval}};
};
template <>
struct FieldsOf<FinishMts> {
  static constexpr std::tuple list{Field{"interval", &FinishMts::interval}};
};
template <>
struct FieldsOf<Hello> {
  static constexpr std::tuple list{Field{"pairing_id", &Hello::pairing_id}, Field{"nonce", &Hello::nonce},
                                   Field{"protocol_version", &Hello::protocol_version}};
};
template <>
struct FieldsOf<AbcTag> {
  static constexpr std::tuple list{
      Field{"entry_id", &AbcTag::entry_id},
      Field{"frozen_ts_ms", &AbcTag::frozen_ts_ms},
      Field{"behavior_id", &AbcTag::behavior_id},
      Field{"behavior_ids", &AbcTag::behavior_ids},
      Field{"antecedent_tag_ids", &AbcTag::antecedent_tag_ids},
      Field{"consequence_tag_ids", &AbcTag::consequence_tag_ids},
      Field{"antecedent_custom_labels", &AbcTag::antecedent_custom_labels},
      Field{"consequence_custom_labels", &AbcTag::consequence_custom_labels},
      Field{"antecedent_text", &AbcTag::antecedent_text},
      Field{"behavior_text", &AbcTag::behavior_text},
      Field{"consequence_text", &AbcTag::consequence_text},
      Field{"draft", &AbcTag::draft}};
};
template <>
struct FieldsOf<VoiceClipStart> {
  static constexpr std::tuple list{Field{"clip_id", &VoiceClipStart::clip_id},
                                   Field{"press_ts_ms", &VoiceClipStart::press_ts_ms}};
};
template <>
struct FieldsOf<VoiceClipSent> {
  static constexpr std::tuple list{Field{"clip_id", &VoiceClipSent::clip_id},
                                   Field{"byte_count", &VoiceClipSent::byte_count}};
};
template <>
struct FieldsOf<TimedToggle> {
  static constexpr std::tuple list{Field{"target", &TimedToggle::target}};
};
template <>
struct FieldsOf<LatencyResponse> {
  static constexpr std::tuple list{Field{"target", &LatencyResponse::target}};
};
template <>
struct FieldsOf<ActivityChange> {
  static constexpr std::tuple list{Field{"activity", &ActivityChange::activity},
                                   Field{"activity_text", &ActivityChange::activity_text}};
};
template <>
struct FieldsOf<CheckoutAck> {
  static constexpr std::tuple list{Field{"token", &CheckoutAck::token}, Field{"outcome", &CheckoutAck::outcome}};
};
template <>
struct FieldsOf<RevokeAck> {
  static constexpr std::tuple list{Field{"token", &RevokeAck::token}, Field{"outcome", &RevokeAck::outcome}};
};
template <>
struct FieldsOf<BundleAvailable> {
  static constexpr std::tuple list{
      Field{"token", &BundleAvailable::token}, Field{"total_bytes", &BundleAvailable::total_bytes},
      Field{"manifest_size", &BundleAvailable::manifest_size},
      Field{"manifest_sha256", &BundleAvailable::manifest_sha256}};
};
template <>
struct FieldsOf<BundleError> {
  static constexpr std::tuple list{Field{"token", &BundleError::token}, Field{"member_id", &BundleError::member_id},
                                   Field{"code", &BundleError::code}};
};
template <>
struct FieldsOf<PairResponse> {
  static constexpr std::tuple list{Field{"pub_key", &PairResponse::pub_key}};
};
template <>
struct FieldsOf<PairCommit> {
  static constexpr std::tuple list{Field{"mac", &PairCommit::mac}};
};
template <>
struct FieldsOf<PairCancel> {
  static constexpr std::tuple list{Field{"reason", &PairCancel::reason}};
};
template <>
struct FieldsOf<HelloConfirm> {
  static constexpr std::tuple list{Field{"mac", &HelloConfirm::mac}};
};
template <>
struct FieldsOf<Reconcile> {
  static constexpr std::tuple list{
      Field{"device_id", &Reconcile::device_id}, Field{"app_version", &Reconcile::app_version},
      Field{"checkout_tokens", &Reconcile::checkout_tokens}, Field{"deleted_tokens", &Reconcile::deleted_tokens},
      Field{"capabilities", &Reconcile::capabilities, /*defaulted=*/true}};
};

// Calls fn(field, index) for each field of the kind, in order.
template <class S, class Fn>
constexpr void for_each_field(Fn&& fn) {
  std::apply([&](const auto&... field) {
    std::size_t index = 0;
    (fn(field, index++), ...);
  }, FieldsOf<S>::list);
}

}  // namespace palisor::companion::fields
