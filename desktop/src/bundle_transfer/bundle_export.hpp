// Writing the decrypted copy of a landed bundle into a folder the user chose: the export folder is
// made inside an existing absolute folder that is no link, exclusively, and every member file is
// created in it without following a link (O_CREAT|O_EXCL|O_NOFOLLOW), written whole and flushed,
// then the folders are flushed. A failed export leaves nothing behind. One thread at a time.
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::bundle_transfer {

// One member's plaintext under its member file name ("journal.jsonl", "clips/7.aac", …).
struct ExportedMember {
  std::string name;
  std::string bytes;
};

// "PalisorBundle-" and the token's first 8 characters.
std::string export_folder_name(std::string_view token);

// Writes the members into dest_dir/folder_name and answers that path. Refusals: a relative
// destination ("export destination must be an absolute folder: {}"), one that is not an existing
// folder or is a link ("export destination is not an existing folder: {} ({})"), an export folder
// that exists ("export destination already exists: {} — choose another folder or remove it first",
// nothing written); any later failure answers the system's text after removing the export folder.
std::expected<std::filesystem::path, std::string> write_export_folder(fs::FsOps& files,
                                                                      const std::filesystem::path& dest_dir,
                                                                      std::string_view folder_name,
                                                                      const std::vector<ExportedMember>& members);

}  // namespace palisor::bundle_transfer
