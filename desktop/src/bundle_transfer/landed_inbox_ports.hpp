// The landed inbox of the program for the checkout reconciliation of the companion bridge: its
// three operations over the sealed inbox, each opening the data folder's bundle roots afresh.
// Made once at start-up; the operations may run on any thread.
#pragma once

#include "companion/checkout/landed_inbox.hpp"
#include "platform/fs/fs_ops.hpp"

namespace palisor::bundle_transfer {

// is_landed: bundle_is_landed (false when the roots cannot be opened); manifest_digest:
// landed_manifest_digest (none likewise); remove: remove_landed_bundle (the roots' failure text).
companion::LandedInbox program_landed_inbox(fs::FsOps& files = fs::real_fs());

}  // namespace palisor::bundle_transfer
