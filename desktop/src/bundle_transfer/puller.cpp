/*
 * Decides, one message at a time, what a bundle transfer does next and answers with a list of
 * actions for the caller to carry out. The state is a queue of announcements, whose head belongs
 * to the active bundle, and that bundle's phase: manifest, envelope, then members by cursor.
 * Chunks are appended to staging; a complete member is verified, and then the next is requested or
 * the bundle lands. Resuming relies on the staged files, not on counters in memory. During a live
 * session chunks are still stored, but nothing new is requested.
 */
#include "bundle_transfer/puller.hpp"

#include "bundle_transfer/landing.hpp"
#include "bundle_transfer/member_name.hpp"
#include "bundle_transfer/sealed_inbox.hpp"
#include "bundle_transfer/staged_members.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace palisor::bundle_transfer {
namespace {

constexpr std::string_view kManifestId = "manifest.json";
constexpr std::string_view kEnvelopeId = "envelope.json";

bool safe(std::string_view token) { return companion::validate_safe_token(token).has_value(); }

void append(TransferActions& into, TransferActions more) {
  into.insert(into.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Removes the head announcement (the active bundle's) and clears the active bundle.
void drop_active(BundlePuller& puller) {
  // The pop takes whatever stands first. That is the active bundle, because start_next_bundle
  // takes the head and new announcements go to the back. References into the active bundle are
  // dead after this.
  puller.active.reset();
  if (!puller.queue.empty()) puller.queue.pop_front();
}

// The staged length of a member id; 0 for an unsafe token or an id that is no member name.
std::uint64_t staged_len_of(BundlePuller& puller, std::string_view token, std::string_view id) {
  if (!safe(token)) return 0;
  auto name = parse_member_name(id);
  if (!name) return 0;
  return staged_member_len(puller.roots, token, *name, *puller.files);
}

// Restarts the stall clock and clears a pending resync, since the new request answers both.
// Elements of a braced list are built left to right, so member_id is copied for L2capBundle before
// it is moved into Request.
TransferActions request_member(ActiveBundle& active, std::string member_id, std::uint64_t offset, std::uint64_t now) {
  active.current_member = member_id;
  active.last_progress = now;
  active.resync = false;
  return {action::L2capBundle{active.token, member_id}, action::Request{active.token, std::move(member_id), offset}};
}

bool in_manifest_phase(const ActiveBundle& active) { return !active.manifest; }
// The phase is not stored: no manifest means the manifest phase, a manifest without a verified
// envelope the envelope phase, and both together the member phase.
bool in_envelope_phase(const ActiveBundle& active) { return active.manifest && !active.envelope_verified; }

// The length at which the current member counts as complete: the announced manifest size, or the
// manifest member's size; none in the envelope phase.
std::optional<std::uint64_t> expected_length(const BundlePuller& puller) {
  // The active bundle must be set. An empty answer means that length can't decide completion,
  // which is why on_chunk handles the envelope separately.
  const ActiveBundle& active = *puller.active;
  if (in_manifest_phase(active)) {
    if (puller.queue.empty()) return std::nullopt;
    return puller.queue.front().manifest_size;
  }
  if (in_envelope_phase(active)) return std::nullopt;
  if (active.member_cursor >= active.manifest->members.size()) return std::nullopt;
  return active.manifest->members[active.member_cursor].size;
}

// A failed envelope drops the bundle with its staging.
TransferActions envelope_failed(BundlePuller& puller, const std::string& reason, std::uint64_t now) {
  const std::string token = puller.active->token;
  if (safe(token)) companion::clear_bundle_staging(puller.roots, token, *puller.files);
  TransferActions actions = {action::EnvelopeInvalid{token, reason}, action::L2capAudio{}};
  drop_active(puller);
  // Has to follow drop_active: start_next_bundle does nothing while a bundle is active.
  append(actions, start_next_bundle(puller, now));
  return actions;
}

// The member whose staged file reached its expected length (for the envelope: any new chunk).
TransferActions complete_member(BundlePuller& puller, std::uint64_t now, std::size_t chunk_bytes) {
  ActiveBundle& active = *puller.active;
  const std::string token = active.token;
  if (in_manifest_phase(active)) {
    const std::string digest = puller.queue.empty() ? std::string() : puller.queue.front().manifest_sha256;
    auto manifest = load_staged_manifest(puller.roots, token, digest, *puller.files);
    if (manifest) {
      active.manifest = std::move(*manifest);
      active.member_cursor = 0;
      active.current_member.reset();
      // The attempts counter belongs to one member at a time, so it goes back to zero whenever a
      // member is accepted.
      active.attempts = 0;
      return resume_after_manifest(puller, now);
    }
    TransferActions actions = {action::Log{fmt::format("bundle {} manifest not accepted: {}", token, manifest.error())}};
    // The refused file has to go, because the next request starts at offset 0 and its chunks are
    // appended to whatever is staged.
    if (safe(token)) (void)remove_staged_member(puller.roots, token, MemberName::manifest(), *puller.files);
    active.attempts += 1;
    if (active.attempts < kVerifyAttempts) {
      append(actions, request_member(active, std::string(kManifestId), 0, now));
      return actions;
    }
    actions.push_back(action::Log{fmt::format("bundle {} manifest exceeded verify retries; parking", token)});
    actions.push_back(action::L2capAudio{});
    // Unlike park_active_bundle, this takes the announcement out of the queue, so the bundle is
    // pulled again only after a new announcement.
    drop_active(puller);
    append(actions, start_next_bundle(puller, now));
    return actions;
  }
  if (in_envelope_phase(active)) {
    // The answer is a failure reason, so an empty one means success. The envelope's length is not
    // known beforehand, so the check runs after each chunk: an envelope of one full chunk plus 10
    // bytes fails at the first, is asked for from the staged length, and can pass once the 10
    // bytes are in.
    auto failure = check_staged_envelope(puller, token);
    if (!failure) {
      active.envelope_verified = true;
      active.current_member.reset();
      active.attempts = 0;
      return finalize_bundle(puller, now);
    }
    // A full chunk may be followed by more of the envelope: only a shorter last chunk decides.
    const std::uint64_t staged = staged_len_of(puller, token, kEnvelopeId);
    if (chunk_bytes == kFullChunkBytes && staged < kMaxEnvelopeBytes) {
      return {action::Request{token, std::string(kEnvelopeId), staged}};
    }
    return envelope_failed(puller, *failure, now);
  }
  // A copy, because retry_or_park_member can drop the active bundle and with it the manifest that
  // holds this entry.
  const BundleMember member = active.manifest->members[active.member_cursor];
  // Starts as false so that an id that doesn't parse, an unsafe token, a verification error and a
  // wrong digest all end in the same retry.
  std::expected<bool, StagingError> confirmed = false;
  if (auto name = parse_member_name(member.id); name && safe(token)) {
    confirmed = verify_staged_member(puller.roots, token, *name, member.sha256, member.size, *puller.files);
  }
  if (confirmed && *confirmed) {
    active.member_cursor += 1;
    active.current_member.reset();
    active.attempts = 0;
    // finalize_bundle does not land at once: it goes on from the cursor, accepts members that are
    // already staged and requests the first one that isn't.
    return finalize_bundle(puller, now);
  }
  return retry_or_park_member(puller, member, now);
}

TransferActions on_announce(BundlePuller& puller, const companion::BundleAnnouncement& announced, std::uint64_t now) {
  const std::string& token = announced.token;
  if (!safe(token)) return {};
  if (announced.manifest_size > kMaxManifestBytes) {
    return {action::Log{fmt::format("bundle {} announce refused: manifest_size {} is larger than {} bytes", token,
                                    announced.manifest_size, kMaxManifestBytes)}};
  }
  // Without the token's checkout key nothing of the bundle can be checked: the announcement is
  // neither held nor pulled.
  const auto key = puller.checkout_key ? puller.checkout_key(token) : std::nullopt;
  if (!key) return {action::Log{fmt::format("bundle {} announce refused: no checkout key for it", token)}};
  TransferActions actions;
  if (inbox_entry_exists(puller.roots, token, *puller.files)) {
    auto manifest = open_sealed_inbox_file(puller.roots, token, MemberName::manifest(), *puller.files);
    auto envelope = open_sealed_inbox_file(puller.roots, token, MemberName::envelope(), *puller.files);
    // An error and an absent member are treated differently. An error keeps the landing and
    // ignores the announcement; an absent member, or an envelope that fails its check, leads on to
    // removal and a fresh pull. The error test must come first, as the values may be dereferenced
    // only after it.
    const std::string* failure = !manifest ? &manifest.error() : !envelope ? &envelope.error() : nullptr;
    if (failure != nullptr) {
      return {action::Log{fmt::format(
          "announce for landed {} ignored: the landing can't be read on this computer ({})", token, *failure)}};
    }
    if (*manifest && *envelope && check_bundle_envelope(key->view(), token, **manifest, **envelope)) return {};
    (void)remove_landed_bundle(puller.roots, token, *puller.files);
    actions.push_back(action::Superseded{token});
  }
  const Disposition disposition =
      puller.disposition ? puller.disposition(token, announced.manifest_sha256) : Disposition::Pull;
  switch (disposition) {
    case Disposition::Ignore:
      companion::clear_bundle_staging(puller.roots, token, *puller.files);
      // Returns the collected actions, not an empty list, because a Superseded for the removed
      // landing may already be among them.
      return actions;
    case Disposition::Acknowledge:
      actions.push_back(action::Ack{token, announced.manifest_sha256});
      return actions;
    case Disposition::Pull:
      break;
  }
  // A token already held is not added again, and the announcement held first stays in force. The
  // repeat still has an effect: start_next_bundle below can wake a bundle that was parked with
  // nothing else to pull. The limit on held announcements applies to new tokens only.
  const bool queued = std::any_of(puller.queue.begin(), puller.queue.end(),
                                  [&](const companion::BundleAnnouncement& a) { return a.token == token; });
  if (!queued) {
    if (puller.queue.size() >= kMaxHeldAnnouncements) {
      actions.push_back(action::Log{fmt::format("bundle {} announce refused: {} announcements are held already", token,
                                                kMaxHeldAnnouncements)});
      return actions;
    }
    puller.queue.push_back(announced);
  }
  append(actions, start_next_bundle(puller, now));
  return actions;
}

TransferActions on_chunk(BundlePuller& puller, const companion::transfer::Chunk& chunk, std::uint64_t now) {
  if (!puller.active) return {};
  ActiveBundle& active = *puller.active;
  // Chunks can still arrive for a member or bundle that is no longer being pulled. Appending them
  // would mix two transfers, so only the member requested last is accepted.
  if (chunk.token != active.token || !active.current_member || *active.current_member != chunk.member_id ||
      chunk.data.empty()) {
    return {};
  }
  auto written = append_staged_chunk(puller.roots, chunk.token, chunk.member_id, chunk.offset, chunk.data, *puller.files);
  if (!written) {
    if (written.error().kind == StagingError::Kind::OffsetGap) {
      // Nothing is requested again here. The flag makes the next tick ask for the member from its
      // staged length, which is the offset where the good bytes end.
      active.resync = true;
      return {action::Stop{active.token}};
    }
    TransferActions actions = {action::Log{
        fmt::format("append failed {}/{}: {}", chunk.token, chunk.member_id, written.error().display())}};
    append(actions, park_active_bundle(puller, now, false));
    return actions;
  }
  active.last_progress = now;
  // Bytes that arrive during a live session are kept, but completing a member could lead to new
  // requests. That step waits until on_session_open reports the end of the session.
  if (puller.live_session) return {};
  if (in_envelope_phase(active)) return complete_member(puller, now, chunk.data.size());
  const auto expected = expected_length(puller);
  // Compares with "at least", so a member that grew past its size also goes to verification
  // instead of waiting for more chunks.
  if (expected && *written >= *expected) return complete_member(puller, now, chunk.data.size());
  return {};
}

TransferActions on_member_failed(BundlePuller& puller, const companion::transfer::MemberFailed& failed,
                                 std::uint64_t now) {
  const bool active_token = puller.active && puller.active->token == failed.token;
  // These codes count as passing trouble: staging and the announcement are kept, so a later
  // attempt resumes from the bytes already there.
  if (failed.code == "missing_member" || failed.code == "io_error" || failed.code == "busy") {
    if (!active_token) return {};
    TransferActions actions = {action::Log{fmt::format(
        "bundle {} parked: phone reported {}; moved to the back of the queue, resumes after any queued bundle or on "
        "the next announce",
        failed.token, failed.code)}};
    append(actions, park_active_bundle(puller, now, false));
    return actions;
  }
  if (failed.code != "unknown_token") return {};
  // With unknown_token the bundle is given up, active or only queued: its staging and its
  // announcement both go. Codes not named here change nothing.
  if (safe(failed.token)) companion::clear_bundle_staging(puller.roots, failed.token, *puller.files);
  std::erase_if(puller.queue, [&](const companion::BundleAnnouncement& a) { return a.token == failed.token; });
  if (!active_token) return {};
  // Resets the active bundle directly instead of calling drop_active: the erase above already took
  // its announcement, and another pop would lose the next bundle in the queue.
  puller.active.reset();
  TransferActions actions = {action::L2capAudio{}};
  append(actions, start_next_bundle(puller, now));
  return actions;
}

TransferActions on_session_open(BundlePuller& puller, bool open, std::uint64_t now) {
  puller.live_session = open;
  if (open) {
    if (!puller.active) return {};
    // The bundle stays active with its current member, so the end of the session can take up the
    // same member again.
    return {action::Stop{puller.active->token}, action::L2capAudio{}};
  }
  if (!puller.active) return start_next_bundle(puller, now);
  ActiveBundle& active = *puller.active;
  if (!active.current_member) return finalize_bundle(puller, now);
  const std::string member = *active.current_member;
  // Chunks stored during the session had no completion check, so the staged length decides now. A
  // 5000-byte member with all 5000 bytes staged goes to verification; with 3000 staged it is
  // requested from offset 3000.
  const std::uint64_t staged = staged_len_of(puller, active.token, member);
  const auto expected = expected_length(puller);
  const bool complete = in_envelope_phase(active) ? staged > 0 : (expected && staged >= *expected);
  if (complete) return complete_member(puller, now, 0);
  return request_member(active, member, staged, now);
}

TransferActions on_tick(BundlePuller& puller, std::uint64_t t) {
  // The stall clock is not looked at during a live session, when no progress is expected.
  if (puller.live_session || !puller.active) return {};
  ActiveBundle& active = *puller.active;
  if (active.resync) {
    active.resync = false;
    if (!active.current_member) return {};
    const std::string member = *active.current_member;
    return request_member(active, member, staged_len_of(puller, active.token, member), t);
  }
  if (!active.current_member) return {};
  // A time earlier than the last progress counts as no time passed. With t = 90 and last progress
  // at 100, the unsigned subtraction would wrap to a huge value and park the bundle.
  const std::uint64_t elapsed = t > active.last_progress ? t - active.last_progress : 0;
  if (elapsed <= kStallSeconds) return {};
  TransferActions actions = {action::Log{fmt::format(
      "bundle {} parked: no progress for {}s; moved to the back of the queue, resumes after any queued bundle or on "
      "the next announce",
      active.token, elapsed)}};
  // Parks with a Stop, because after mere silence the other side has not said that it ended the
  // transfer.
  append(actions, park_active_bundle(puller, t, true));
  return actions;
}

}  // namespace

// The puller keeps a pointer to files, which must outlive it. The two callbacks are left for the
// caller to set: without checkout_key every announcement is refused, and without disposition the
// answer is Pull.
std::expected<BundlePuller, std::string> make_bundle_puller(const std::filesystem::path& data_dir, fs::FsOps& files) {
  auto roots = companion::open_bundle_roots(data_dir, files);
  if (!roots) return std::unexpected(std::move(roots.error()));
  BundlePuller puller;
  puller.data_dir = data_dir;
  puller.files = &files;
  puller.roots = std::move(*roots);
  return puller;
}

TransferActions handle_transfer_message(BundlePuller& puller, companion::TransferMessage message, std::uint64_t now) {
  // The roots are opened afresh for every announcement, so a replaced data folder is seen by the
  // next bundle; chunks and ticks use the open ones. The last ones stay when the opening fails.
  if (std::holds_alternative<companion::transfer::Announce>(message)) {
    if (auto roots = companion::open_bundle_roots(puller.data_dir, *puller.files)) puller.roots = std::move(*roots);
  }
  return std::visit(
      [&](auto& item) -> TransferActions {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, companion::transfer::Announce>) {
          return on_announce(puller, item.announcement, now);
        } else if constexpr (std::is_same_v<T, companion::transfer::Chunk>) {
          return on_chunk(puller, item, now);
        } else if constexpr (std::is_same_v<T, companion::transfer::MemberFailed>) {
          return on_member_failed(puller, item, now);
        } else if constexpr (std::is_same_v<T, companion::transfer::SessionOpen>) {
          return on_session_open(puller, item.open, now);
        } else if constexpr (std::is_same_v<T, companion::transfer::Reset>) {
          // Forgets the queue and the active bundle only. Staged files stay, so a bundle announced
          // again can resume from them, and live_session keeps its value.
          puller.queue.clear();
          puller.active.reset();
          return {};
        } else {
          // The tick carries its own time, which is used in place of the now argument. This last
          // branch takes any type not named above, so a new message type needs its own branch
          // before it.
          return on_tick(puller, item.now);
        }
      },
      message);
}

// Can call itself through resume_after_manifest and finalize_bundle when the staged files already
// suffice. This ends, because each such round drops one announcement before starting the next.
TransferActions start_next_bundle(BundlePuller& puller, std::uint64_t now) {
  if (puller.active || puller.live_session || puller.queue.empty()) return {};
  const companion::BundleAnnouncement head = puller.queue.front();
  ActiveBundle& active = puller.active.emplace();
  active.token = head.token;
  active.last_progress = now;
  // A staged manifest that matches the announced digest saves its request, and the pull goes on
  // from what is staged. Otherwise any staged manifest is deleted, partial or outdated, and
  // fetched from offset 0.
  if (auto manifest = load_staged_manifest(puller.roots, head.token, head.manifest_sha256, *puller.files)) {
    active.manifest = std::move(*manifest);
    return resume_after_manifest(puller, now);
  }
  if (safe(head.token)) (void)remove_staged_member(puller.roots, head.token, MemberName::manifest(), *puller.files);
  active.attempts = 0;
  return request_member(active, std::string(kManifestId), 0, now);
}

TransferActions park_active_bundle(BundlePuller& puller, std::uint64_t now, bool send_stop) {
  if (!puller.active) return {};
  // Copied because the token is needed after the reset, for the Stop and for the search in the
  // queue.
  const std::string token = puller.active->token;
  puller.active.reset();
  TransferActions actions;
  if (send_stop) actions.push_back(action::Stop{token});
  actions.push_back(action::L2capAudio{});
  const auto found = std::find_if(puller.queue.begin(), puller.queue.end(),
                                  [&](const companion::BundleAnnouncement& a) { return a.token == token; });
  if (found != puller.queue.end()) {
    companion::BundleAnnouncement moved = std::move(*found);
    puller.queue.erase(found);
    puller.queue.push_back(std::move(moved));
  }
  // Another bundle must be at the front. Parking the first of two bundles starts the second; a
  // bundle alone in the queue stays there idle, since starting it at once would repeat the request
  // that just failed. A later announcement or the end of a session wakes it.
  if (!puller.queue.empty() && puller.queue.front().token != token) append(actions, start_next_bundle(puller, now));
  return actions;
}

TransferActions retry_or_park_member(BundlePuller& puller, const BundleMember& member, std::uint64_t now) {
  ActiveBundle& active = *puller.active;
  const std::string token = active.token;
  if (auto name = parse_member_name(member.id); name && safe(token)) {
    (void)remove_staged_member(puller.roots, token, *name, *puller.files);
  }
  active.attempts += 1;
  if (active.attempts >= kVerifyAttempts) {
    // The log text is built before drop_active, because member may refer into the manifest that
    // the drop destroys.
    TransferActions actions = {
        action::Log{fmt::format("bundle {} member {} exceeded verify retries; parking", token, member.id)},
        action::L2capAudio{}};
    drop_active(puller);
    append(actions, start_next_bundle(puller, now));
    return actions;
  }
  return request_member(active, member.id, 0, now);
}

TransferActions finalize_bundle(BundlePuller& puller, std::uint64_t now) {
  ActiveBundle& active = *puller.active;
  const std::string token = active.token;
  const bool token_ok = safe(token);
  // A reference into the active bundle, valid up to drop_active below and not beyond.
  const BundleManifest& manifest = *active.manifest;
  // Starts at the cursor, so members accepted earlier are not hashed again, while members left in
  // staging by an interrupted pull are accepted without a request.
  while (active.member_cursor < manifest.members.size()) {
    const BundleMember& member = manifest.members[active.member_cursor];
    auto name = parse_member_name(member.id);
    std::expected<bool, StagingError> confirmed = false;
    if (name && token_ok) confirmed = verify_staged_member(puller.roots, token, *name, member.sha256, member.size, *puller.files);
    if (confirmed && *confirmed) {
      active.member_cursor += 1;
      active.attempts = 0;
      continue;
    }
    // The staged length tells an unfinished member from a wrong one. Of 5000 bytes, 3000 staged
    // means a request from offset 3000; all 5000 staged with another digest means the file is
    // deleted and fetched from the start.
    const std::uint64_t staged = name && token_ok ? staged_member_len(puller.roots, token, *name, *puller.files) : 0;
    if (staged < member.size) return request_member(active, member.id, staged, now);
    return retry_or_park_member(puller, member, now);
  }

  TransferActions actions;
  if (auto landed = land_staged_bundle(puller.roots, token, manifest, *puller.files)) {
    actions.push_back(action::Landed{token});
  } else {
    // A failed landing also ends this pull, and the announcement is dropped below. The staged
    // members are kept, so after a new announcement the bundle can reach the landing again without
    // fetching them.
    actions.push_back(action::Log{fmt::format("finalize {} failed: {}", token, landed.error().display())});
  }
  actions.push_back(action::L2capAudio{});
  drop_active(puller);
  append(actions, start_next_bundle(puller, now));
  return actions;
}

TransferActions resume_after_manifest(BundlePuller& puller, std::uint64_t now) {
  ActiveBundle& active = *puller.active;
  // An empty answer means that the staged envelope is valid, so its request is skipped. Any other
  // envelope is deleted first, as the new request begins at offset 0.
  if (!check_staged_envelope(puller, active.token)) {
    active.envelope_verified = true;
    return finalize_bundle(puller, now);
  }
  if (safe(active.token)) (void)remove_staged_member(puller.roots, active.token, MemberName::envelope(), *puller.files);
  active.attempts = 0;
  const bool resync = active.resync;
  TransferActions actions = request_member(active, std::string(kEnvelopeId), 0, now);
  active.resync = resync;  // a resumed envelope request leaves the resync flag as it was
  return actions;
}

// Answers with the reason for a failure, or nothing when the envelope holds.
std::optional<std::string> check_staged_envelope(BundlePuller& puller, std::string_view token) {
  if (!safe(token)) return fmt::format("unsafe token {}", token);
  // The check needs the manifest's exact bytes, so they are read from staging again instead of
  // being rebuilt from the parsed manifest.
  auto manifest = read_staged_member(puller.roots, token, MemberName::manifest(), *puller.files);
  if (!manifest) return std::string("envelope_invalid: missing manifest.json");
  // The key is asked for at each check and not kept from the announcement, so a pairing record
  // that has gone in the meantime makes the envelope fail.
  auto key = puller.checkout_key ? puller.checkout_key(token) : std::nullopt;
  if (!key) return std::string("no pairing record for this token");
  auto envelope = read_staged_member(puller.roots, token, MemberName::envelope(), *puller.files);
  if (!envelope) return BundleEnvelopeError{BundleEnvelopeError::Kind::Missing, {}}.display();
  auto checked = check_bundle_envelope(key->view(), token, *manifest, *envelope);
  if (!checked) return checked.error().display();
  return std::nullopt;
}

}  // namespace palisor::bundle_transfer
