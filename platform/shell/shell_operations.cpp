/*
 * Serves page and asset requests and runs the shell operations that windows ask for. request()
 * answers an address with page content or with a file that the asset scope permits. run() first
 * asks the manifest whether the window holds the operation, then checks the arguments and the
 * scope of the target, and only then touches files or calls an effect. Paths answered by a dialog
 * are admitted to the file-system scope, where later fs operations find them. Files opened by
 * fs.open stay in a table under numeric ids, shared by the windows and guarded by one mutex.
 */
#include "platform/shell/shell_operations.hpp"

#include "platform/shell/byte_range.hpp"
#include "platform/shell/permissions/scoped_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <mutex>

namespace palisor::shell {
namespace {

// Counts the open files of the windows together, not of each one.
constexpr std::size_t kMaxOpenFiles = 256;
constexpr double kMaxWindowSide = 32767;  // X11's and GTK's largest window side
constexpr std::string_view kPageOrigin = "palisor://localhost/";
constexpr std::string_view kAssetOrigin = "asset://localhost/";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the request's Range header; several of them (names differing in case) are joined
// as a list, which asks for several ranges.
std::optional<std::string> range_header(const std::map<std::string, std::string>& headers) {
  std::optional<std::string> value;
  for (const auto& [name, text] : headers) {
    if (name.size() != 5) continue;
    std::string lower = name;
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != "range") continue;
    // Two headers with bytes=0-1 and bytes=5-6 give "bytes=0-1,bytes=5-6", in the order of the
    // map's keys.
    value = value ? *value + "," + text : text;
  }
  return value;
}

// The address without its query and fragment.
std::string_view without_query(std::string_view rest) { return rest.substr(0, rest.find_first_of("?#")); }

std::string failed_text(std::string_view op, const fs::FsError& error) {
  return "shell operation " + std::string(op) + " failed: " + error.message;
}

std::string type_name(fs::FileType type) {
  switch (type) {
    case fs::FileType::Regular: return "file";
    case fs::FileType::Folder: return "folder";
    case fs::FileType::Symlink: return "link";
    case fs::FileType::Other: break;
  }
  return "other";
}

}  // namespace

// Decodes once from left to right: %41 is 4 * 16 + 1 = 65, the letter A, and %2541 gives %41. A
// "+" stays as it is. A "%" without two hex digits after it, also at the end of the text, gives no
// value.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string not_offered_text(std::string_view op) { return "the shell does not offer " + std::string(op); }

// The table behind fs.open. It sits behind a pointer so that the const method run() can change it.
// An id comes from a counter that only rises, so the id of a closed file does not come to mean
// another one.
struct ShellOperations::Handles {
  struct Open {
    std::string window;
    fs::File file;
  };
  std::mutex mutex;
  std::map<std::uint64_t, Open> open;  // guarded by mutex
  std::uint64_t next = 1;              // guarded by mutex
};

ShellOperations::ShellOperations(ShellServices services)
    : services_(std::move(services)), handles_(std::make_shared<Handles>()) {
  if (services_.files == nullptr) services_.files = &fs::real_fs();
}

// Only an address of neither origin is an error; the other failures come back as a response with a
// status such as 400, 403, 404 or 500.
std::expected<PageResponse, std::string> ShellOperations::request(
    std::string_view url, const std::map<std::string, std::string>& headers) const {
  if (url.starts_with(kPageOrigin)) {
    // The origin's last slash is kept as the start of the path, so index.html?x=1 after the origin
    // becomes /index.html.
    const std::string_view path = without_query(url.substr(kPageOrigin.size() - 1));
    if (!services_.pages) return text_response(404, "not found");
    return services_.pages->serve(path);
  }
  if (!url.starts_with(kAssetOrigin)) {
    return std::unexpected(std::string("request: `url` is neither a palisor://localhost/ nor an asset://localhost/ address"));
  }
  // The query is cut before decoding, so an encoded %3F stays part of the file name instead of
  // starting a query.
  std::optional<std::string> path = percent_decode(without_query(url.substr(kAssetOrigin.size())));
  // System calls end a path at a NUL, so the name tested and the name opened could differ.
  if (!path || path->find('\0') != std::string::npos) return text_response(400, "malformed address");
  if (!path->starts_with('/')) path->insert(path->begin(), '/');
  const std::filesystem::path resolved = resolve_for_test(*path);
  if (!services_.asset_scope || !services_.asset_scope->permits_resolved(resolved)) {
    return text_response(403, kOutsideAssetScope);
  }
  fs::OpenOptions read_only;
  read_only.read = true;
  read_only.write = false;
  read_only.create = false;
  const auto failed = [](const fs::FsError& error) {
    const int e = error.error_number();
    // EINVAL is what open gives for a folder or device and ELOOP what a link in the path gives;
    // both look like a missing file to the page.
    if (e == ENOENT || e == ENOTDIR || e == EINVAL || e == ELOOP) return text_response(404, "not found");
    return text_response(500, "the file cannot be read");
  };
  auto file = ScopedFiles{*services_.files}.open(resolved, read_only);
  if (!file) return failed(file.error());
  auto meta = services_.files->file_metadata(*file);
  if (!meta) return failed(meta.error());
  const std::uint64_t size = meta->size;
  PageResponse r;
  r.headers.emplace_back("Content-Type", std::string(asset_content_type(resolved.filename().string())));
  r.headers.emplace_back("Accept-Ranges", "bytes");
  const std::optional<std::string> asked = range_header(headers);
  const RangeAnswer range = parse_byte_range(asked, size, kOpenRangeAnswerBytes);
  if (std::holds_alternative<UnsatisfiableRange>(range)) {
    r.status = 416;
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return r;
  }
  std::uint64_t first = 0;
  std::uint64_t count = size;
  if (const auto* part = std::get_if<ByteRange>(&range)) {
    r.status = 206;
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(part->first) + "-" +
                                                std::to_string(part->last) + "/" + std::to_string(size));
    first = part->first;
    // Both ends are inclusive: 100 to 199 of a 1000-byte file is 100 bytes and reads "bytes
    // 100-199/1000".
    count = part->last - part->first + 1;
  }
  r.file = std::make_shared<FileBody>(*services_.files, std::move(*file), first, count);
  return r;
}

// Makes the same grant check as run() but drops the scopes, so a success says nothing about the
// target.
std::expected<void, std::string> ShellOperations::admit(std::string_view op, const std::string& window) const {
  if (!services_.manifest) return std::unexpected(std::string("unknown shell operation"));
  auto decision = decide(*services_.manifest, op, window, /*local_page=*/true);
  if (!decision) return std::unexpected(decision.error());
  return {};
}

std::expected<OrderedJson, std::string> ShellOperations::run(std::string_view op, const std::string& window,
                                                              const Json& args, const Json* answer,
                                                              const ShellEffects& effects) const {
  if (!services_.manifest) return std::unexpected(std::string("unknown shell operation"));
  auto decision = decide(*services_.manifest, op, window, /*local_page=*/true);
  if (!decision) return std::unexpected(decision.error());
  const std::string name(op);
  // Points into args and is null for a missing member, another type or args that are no object, so
  // one test covers the three.
  const auto string_arg = [&](const char* key) -> const std::string* {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const auto bool_arg = [&](const char* key) {
    if (!args.is_object()) return false;
    auto it = args.find(key);
    // Only a JSON true counts; the text "true" or the number 1 is false.
    return it != args.end() && it->is_boolean() && it->get<bool>();
  };
  const auto missing = [&](const char* key, const char* what) {
    return std::unexpected("shell operation " + name + ": `" + key + "` must be " + what);
  };

  if (op == "dialog.message") {
    // A null pointer means that no answer was given and counts as true; a JSON null is an answer
    // and counts as false.
    if (answer == nullptr) return OrderedJson(true);
    if (answer->is_null()) return OrderedJson(false);
    if (!answer->is_boolean()) return std::unexpected("shell operation " + name + ": the answer must be true, false or null");
    return OrderedJson(answer->get<bool>());
  }
  if (op == "dialog.open" || op == "dialog.save") {
    if (answer == nullptr || answer->is_null()) return OrderedJson(nullptr);
    const auto admit = [&](const std::string& path) {
      if (services_.fs_scope) services_.fs_scope->admit(path);
    };
    if (answer->is_string() && !answer->get<std::string>().empty()) {
      admit(answer->get<std::string>());
      return OrderedJson(answer->get<std::string>());
    }
    if (op == "dialog.open" && answer->is_array() && !answer->empty()) {
      // The whole list is checked before the first path is admitted, so one bad entry leaves the
      // scope unchanged.
      if (std::all_of(answer->begin(), answer->end(), [](const Json& p) { return p.is_string() && !p.get<std::string>().empty(); })) {
        OrderedJson out = OrderedJson::array();
        for (const Json& p : *answer) {
          admit(p.get<std::string>());
          out.push_back(p.get<std::string>());
        }
        return out;
      }
    }
    return std::unexpected("shell operation " + name + ": the answer must be a path" +
                           (op == "dialog.open" ? ", a list of paths" : "") + " or null");
  }
  if (op == "shell.open") {
    const std::string* url = string_arg("path");
    if (url == nullptr) return missing("path", "a text");
    // Without a configured pattern no address passes. The pattern is tested before the effect, so
    // a refused address reads the same in a shell that cannot open one.
    if (!services_.url_open || !services_.url_open->matches(*url)) return std::unexpected(refused_text(op, kUrlNotAllowed));
    if (!effects.open_url) return std::unexpected(not_offered_text(op));
    auto opened = effects.open_url(*url);
    if (!opened) return std::unexpected("shell operation " + name + " failed: " + opened.error());
    return OrderedJson(nullptr);
  }
  if (op == "shell.spawn") {
    const std::string* program = string_arg("program");
    if (program == nullptr) return missing("program", "a text");
    std::vector<std::string> program_args;
    if (args.is_object() && args.contains("args")) {
      const Json& list = args.at("args");
      if (!list.is_array()) return missing("args", "a list of texts");
      for (const Json& a : list) {
        if (!a.is_string()) return missing("args", "a list of texts");
        program_args.push_back(a.get<std::string>());
      }
    }
    // The test decides which refusal is given: a permitted start is answered as not offered.
    if (!program_permitted(decision->operation_scopes, *program, bool_arg("sidecar"), program_args)) {
      return std::unexpected(refused_text(op, kProgramNotAllowed));
    }
    return std::unexpected(not_offered_text(op));
  }
  // The resource id a handle operation names, owned by the calling window.
  const auto resource = [&]() -> std::optional<std::uint64_t> {
    // -1, 1.5 and "1" are refused. Whose file the id names is tested under the lock below.
    if (!args.is_object()) return std::nullopt;
    auto rid = args.find("rid");
    if (rid == args.end() || !rid->is_number_unsigned()) return std::nullopt;
    return rid->get<std::uint64_t>();
  };
  if (op == "fs.write" || op == "resources.close") {
    const std::optional<std::uint64_t> rid = resource();
    if (!rid) return missing("rid", "the id of an open resource");
    // Held through the write or close, so that another thread cannot erase the entry while its
    // file is in use.
    std::lock_guard lock(handles_->mutex);
    auto it = handles_->open.find(*rid);
    // An unknown id and one of another window get the same answer, which does not reveal the
    // other's files.
    if (it == handles_->open.end() || it->second.window != window) {
      return std::unexpected("shell operation " + name + ": no open resource of this window has that id");
    }
    if (op == "resources.close") {
      auto closed = services_.files->close(it->second.file);
      // The entry goes even when closing failed, so the id cannot be used again.
      handles_->open.erase(it);
      if (!closed) return std::unexpected(failed_text(op, closed.error()));
      return OrderedJson(nullptr);
    }
    const std::string* data = string_arg("data_b64");
    std::optional<Bytes> bytes = data == nullptr ? std::nullopt : services_.base64.decode(*data);
    if (!bytes) return missing("data_b64", "standard Base64 with padding");
    // The path is not tested again: the scope was applied when fs.open made the handle.
    auto written = services_.files->write_all(
        it->second.file, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!written) return std::unexpected(failed_text(op, written.error()));
    // Counts decoded bytes: "aGk=" gives 2.
    return OrderedJson(bytes->size());
  }
  if (op.starts_with("fs.")) {
    const auto target = [&](const char* key) -> std::expected<std::filesystem::path, std::string> {
      const std::string* path = string_arg(key);
      if (path == nullptr || path->empty() || path->find('\0') != std::string::npos) return missing(key, "a path");
      std::optional<std::filesystem::path> resolved;
      // What comes back is the resolved path, and the operations below use it instead of the
      // page's text, so they act on what was tested.
      if (services_.fs_scope) resolved = services_.fs_scope->allowed(*path);
      if (!resolved) return std::unexpected(refused_text(op, kOutsideFsScope));
      return *resolved;
    };
    ScopedFiles files{*services_.files};
    const auto done = [&](const fs::FsResult<void>& r) -> std::expected<OrderedJson, std::string> {
      if (!r) return std::unexpected(failed_text(op, r.error()));
      return OrderedJson(nullptr);
    };
    if (op == "fs.copy_file") {
      auto from = target("from");
      if (!from) return std::unexpected(from.error());
      // Both paths pass the scope before a byte is read. The content is held in memory whole, and
      // the copy gets the mode that write() sets, not the source's.
      auto to = target("to");
      if (!to) return std::unexpected(to.error());
      auto bytes = files.read(*from);
      if (!bytes) return std::unexpected(failed_text(op, bytes.error()));
      return done(files.write(*to, *bytes));
    }
    auto path = target("path");
    if (!path) return std::unexpected(path.error());
    if (op == "fs.open") {
      fs::OpenOptions o;
      // append, create and createNew each imply writing. No flag at all opens for reading; create
      // alone opens for writing only.
      o.write = bool_arg("write") || bool_arg("append") || bool_arg("create") || bool_arg("createNew");
      o.read = bool_arg("read") || !o.write;
      o.append = bool_arg("append");
      o.truncate = bool_arg("truncate");
      o.create = bool_arg("create") || bool_arg("createNew");
      o.exclusive = bool_arg("createNew");
      o.mode = 0600;
      // Count, open and insert are one step under the lock, so two threads at 255 files cannot
      // both get in. The limit is tested before the open, which may create a file.
      std::lock_guard lock(handles_->mutex);
      if (handles_->open.size() >= kMaxOpenFiles) {
        return std::unexpected(failed_text(op, fs::FsError::from_errno(EMFILE)));
      }
      auto file = files.open(*path, o);
      if (!file) return std::unexpected(failed_text(op, file.error()));
      const std::uint64_t rid = handles_->next++;
      handles_->open.emplace(rid, Handles::Open{window, std::move(*file)});
      return OrderedJson(rid);
    }
    if (op == "fs.exists") {
      auto r = files.exists(*path);
      if (!r) return std::unexpected(failed_text(op, r.error()));
      return OrderedJson(*r);
    }
    if (op == "fs.mkdir") return done(files.make_folder(*path, bool_arg("recursive")));
    if (op == "fs.remove") return done(files.remove(*path));
    if (op == "fs.read_file" || op == "fs.read_text_file") {
      auto bytes = files.read(*path);
      if (!bytes) return std::unexpected(failed_text(op, bytes.error()));
      if (op == "fs.read_text_file") return OrderedJson(std::move(*bytes));
      return OrderedJson(services_.base64.encode(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size())));
    }
    if (op == "fs.write_text_file") {
      const std::string* data = string_arg("data");
      if (data == nullptr) return missing("data", "a text");
      return done(files.write(*path, *data, bool_arg("append")));
    }
    if (op == "fs.write_file") {
      const std::string* data = string_arg("data_b64");
      if (data == nullptr) return missing("data_b64", "standard Base64 with padding");
      std::optional<Bytes> bytes = services_.base64.decode(*data);
      if (!bytes) return missing("data_b64", "standard Base64 with padding");
      return done(files.write(*path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                              bool_arg("append")));
    }
    if (op == "fs.read_dir") {
      auto entries = files.list(*path);
      if (!entries) return std::unexpected(failed_text(op, entries.error()));
      OrderedJson out = OrderedJson::array();
      for (const FolderEntry& e : *entries) {
        OrderedJson entry;
        entry["name"] = e.name;
        entry["type"] = type_name(e.type);
        out.push_back(std::move(entry));
      }
      return out;
    }
  }
  if (op == "webview.create_webview_window") {
    const std::string* label = string_arg("label");
    if (label == nullptr || label->empty()) return missing("label", "a window label");
    WindowSpec spec;
    spec.label = *label;
    const std::string* url = string_arg("url");
    spec.page = url != nullptr ? *url : "index.html";
    const std::string* title = string_arg("title");
    spec.title = title != nullptr ? *title : "Palisor";
    // A size the window can take: a number of pixels from 1 to kMaxWindowSide; any other (not a
    // number, not finite, out of range) is left out, as a missing one, for the default size.
    const auto size_arg = [&](const char* key) -> std::optional<double> {
      // args is an object here, since string_arg found the label in it.
      auto it = args.find(key);
      if (it == args.end() || !it->is_number()) return std::nullopt;
      const double pixels = it->get<double>();
      // NaN is neither below 1 nor above the maximum, so isfinite must catch it. 800 is kept, 0.5
      // and 40000 are dropped.
      if (!std::isfinite(pixels) || pixels < 1 || pixels > kMaxWindowSide) return std::nullopt;
      return pixels;
    };
    if (auto w = size_arg("width")) spec.width = *w;
    if (auto h = size_arg("height")) spec.height = *h;
    if (!effects.create_window) return std::unexpected(not_offered_text(op));
    auto created = effects.create_window(spec);
    if (!created) return std::unexpected("shell operation " + name + " failed: " + created.error());
    return OrderedJson(nullptr);
  }
  if (op == "webview.print") {
    if (!effects.print) return std::unexpected(not_offered_text(op));
    // Prints the calling window; the arguments cannot name another.
    auto printed = effects.print(window);
    if (!printed) return std::unexpected("shell operation " + name + " failed: " + printed.error());
    return OrderedJson(nullptr);
  }
  // Reached by a granted name that has no branch above; a name starting with "fs." comes here only
  // after its path passed the scope.
  return std::unexpected(not_offered_text(op));
}

}  // namespace palisor::shell
