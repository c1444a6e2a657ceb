// Writes the embedded asset table of a front-end folder as a C++ source: every regular file keyed
// "/" plus its path below the folder, its bytes as one brotli stream, the SHA-256 hash source of
// every ".js" and ".mjs" file and of every inline script or style of each ".html" page, and a
// perfect-hash slot array under one seed. usage: palisor_asset_table <folder> <output.cpp> <ns::function>
#include "core/base64.hpp"
#include "platform/shell/asset_table.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using palisor::shell::asset_key_hash;

struct File {
  std::string key;
  std::string bytes;
  std::string compressed;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli cannot compress a file");
  }
  out.resize(size);
  return out;
}

std::string hash_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return "'sha256-" + palisor::base64::encode(std::span<const std::uint8_t>(digest, size)) + "'";
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/'; }

// Whether an opening tag's attribute text names a `src` attribute.
bool has_src(std::string_view attributes) {
  for (std::size_t at = attributes.find("src"); at != std::string_view::npos; at = attributes.find("src", at + 1)) {
    if (at > 0 && !is_space(attributes[at - 1])) continue;
    std::size_t next = at + 3;
    while (next < attributes.size() && is_space(attributes[next]) && attributes[next] != '/') ++next;
    if (next < attributes.size() && attributes[next] == '=') return true;
  }
  return false;
}

// The hash sources of a page's <script> elements without src and of its <style> elements.
std::vector<std::string> inline_hashes(const std::string& page) {
  const std::string folded = lower(page);
  std::vector<std::string> out;
  for (std::string_view tag : {"script", "style"}) {
    std::string open = "<";
    open += tag;
    std::string close = "</";
    close += tag;
    std::size_t at = 0;
    while ((at = folded.find(open, at)) != std::string::npos) {
      const std::size_t after = at + open.size();
      if (after >= folded.size() || !(is_space(folded[after]) || folded[after] == '>')) {
        at = after;
        continue;
      }
      const std::size_t tag_end = folded.find('>', after);
      if (tag_end == std::string::npos) break;
      const std::size_t end = folded.find(close, tag_end + 1);
      if (end == std::string::npos) break;
      if (tag == "style" || !has_src(std::string_view(folded).substr(after, tag_end - after))) {
        out.push_back(hash_source(std::string_view(page).substr(tag_end + 1, end - tag_end - 1)));
      }
      at = end + close.size();
    }
  }
  return out;
}

std::string literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The smallest power-of-two slot count and seed under which every key takes its own slot.
std::pair<std::size_t, std::uint64_t> place(const std::vector<File>& files) {
  std::size_t slots = 2;
  while (slots < 2 * files.size()) slots *= 2;
  for (;; slots *= 2) {
    if (slots > (1u << 20)) throw std::runtime_error("no perfect hash found");
    std::vector<bool> taken(slots);
    for (std::uint64_t seed = 0; seed < 20000; ++seed) {
      std::fill(taken.begin(), taken.end(), false);
      bool clash = false;
      for (const File& f : files) {
        const std::size_t slot = asset_key_hash(f.key, seed) & (slots - 1);
        if (taken[slot]) {
          clash = true;
          break;
        }
        taken[slot] = true;
      }
      if (!clash) return {slots, seed};
    }
  }
}

void write_table(const fs::path& folder, const fs::path& output, const std::string& function) {
  std::vector<File> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    File f;
    f.key = "/" + fs::relative(e.path(), folder).generic_string();
    f.bytes = read_all(e.path());
    f.compressed = compress(f.bytes);
    files.push_back(std::move(f));
  }
  if (files.size() >= palisor::shell::AssetTable::kEmptySlot) throw std::runtime_error("too many files");
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
  const auto [slot_count, seed] = place(files);
  // Entries in slot order.
  std::vector<std::uint16_t> slots(slot_count, palisor::shell::AssetTable::kEmptySlot);
  std::vector<const File*> ordered;
  {
    std::vector<const File*> by_slot(slot_count, nullptr);
    for (const File& f : files) by_slot[asset_key_hash(f.key, seed) & (slot_count - 1)] = &f;
    for (std::size_t s = 0; s < slot_count; ++s) {
      if (by_slot[s] == nullptr) continue;
      slots[s] = static_cast<std::uint16_t>(ordered.size());
      ordered.push_back(by_slot[s]);
    }
  }

  const std::size_t colon = function.rfind("::");
  const std::string ns = colon == std::string::npos ? "" : function.substr(0, colon);
  const std::string name = colon == std::string::npos ? function : function.substr(colon + 2);

  std::ostringstream out;
  out << "// Written by palisor_asset_table at build time; do not edit.\n"
      << "#include \"platform/shell/asset_table.hpp\"\n\n#include <cstdint>\n#include <string_view>\n\n"
      << "namespace {\n\nusing namespace std::string_view_literals;\n\n";
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    out << "constexpr std::uint8_t kValue" << i << "[] = {";
    const std::string& c = ordered[i]->compressed;
    for (std::size_t b = 0; b < c.size(); ++b) {
      if (b % 24 == 0) out << "\n  ";
      out << static_cast<unsigned>(static_cast<unsigned char>(c[b])) << ',';
    }
    out << "\n};\n";
  }
  out << "\nconstexpr palisor::shell::AssetEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    out << "  {" << literal(ordered[i]->key) << "sv, kValue" << i << ", " << ordered[i]->bytes.size() << "},\n";
  }
  out << "};\n\nconstexpr std::uint16_t kSlots[] = {";
  for (std::size_t s = 0; s < slots.size(); ++s) {
    if (s % 16 == 0) out << "\n  ";
    out << slots[s] << ',';
  }
  out << "\n};\n\nconstexpr std::string_view kScriptHashes[] = {\n  \"\"sv,  // keeps the array non-empty\n";
  std::size_t script_count = 0;
  for (const File& f : files) {
    if (f.key.ends_with(".js") || f.key.ends_with(".mjs")) {
      out << "  " << literal(hash_source(f.bytes)) << "sv,\n";
      ++script_count;
    }
  }
  out << "};\n";
  std::vector<std::pair<std::string, std::size_t>> pages;
  for (const File& f : files) {
    if (!f.key.ends_with(".html")) continue;
    const std::vector<std::string> hashes = inline_hashes(f.bytes);
    const std::string array = "kInline" + std::to_string(pages.size());
    out << "constexpr std::string_view " << array << "[] = {\n  \"\"sv,\n";
    for (const std::string& h : hashes) out << "  " << literal(h) << "sv,\n";
    out << "};\n";
    pages.emplace_back(f.key, hashes.size());
  }
  out << "constexpr palisor::shell::PageHashes kPages[] = {\n";
  for (std::size_t p = 0; p < pages.size(); ++p) {
    out << "  {" << literal(pages[p].first) << "sv, std::span<const std::string_view>(kInline" << p << ").subspan(1, "
        << pages[p].second << ")},\n";
  }
  if (pages.empty()) out << "  {\"\"sv, {}},\n";
  out << "};\n\n}  // namespace\n\n";
  if (!ns.empty()) out << "namespace " << ns << " {\n\n";
  out << "const palisor::shell::AssetTable& " << name << "() {\n"
      << "  static constexpr palisor::shell::AssetTable kTable{kEntries, kSlots, " << seed << "ULL,\n"
      << "      std::span<const std::string_view>(kScriptHashes).subspan(1, " << script_count << "),\n"
      << "      std::span<const palisor::shell::PageHashes>(kPages).first(" << pages.size() << ")};\n"
      << "  return kTable;\n}\n";
  if (!ns.empty()) out << "\n}  // namespace " << ns << "\n";

  // Written through a temporary sibling so an interrupted build leaves no half source behind.
  const fs::path temp = output.string() + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file.flush()) throw std::runtime_error("cannot write " + temp.string());
  }
  fs::rename(temp, output);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: palisor_asset_table <folder> <output.cpp> <ns::function>\n", stderr);
    return 2;
  }
  try {
    write_table(argv[1], argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "palisor_asset_table: %s\n", e.what());
    return 1;
  }
  return 0;
}
