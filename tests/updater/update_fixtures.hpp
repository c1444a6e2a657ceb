// Fixtures of the update tests: minisign keys and signatures made with Debian's minisign in a
// temporary folder, update packages (tar archives written with libarchive), and an update server
// on 127.0.0.1 (cpp-httplib) with routes the test sets: a status, a body, a redirect, a declared
// length, a stall or a hold until released. Any thread.
#pragma once

#include "temp_dir.hpp"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace palisor::testing {

// One minisign key pair in its own folder.
class MinisignKey {
 public:
  MinisignKey();
  // The updater setting: Base64 of the public-key file.
  const std::string& setting() const { return setting_; }
  // The signature file of `bytes` with this trusted comment; prehashed unless `legacy`.
  std::string sign(const std::string& bytes, const std::string& trusted_comment, bool legacy = false) const;
  // Whether `minisign -V` accepts the signature file for the bytes.
  bool minisign_verifies(const std::string& bytes, const std::string& signature) const;
  const std::filesystem::path& folder() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string setting_;
  mutable int signed_ = 0;
};

// One member of a test archive.
struct TarMember {
  enum class Kind { File, Folder, Symlink, HardLink, CharDevice };
  std::string name;
  Kind kind = Kind::File;
  std::string content = {};  // a file's bytes, a link's target
  unsigned mode = 0644;
};

// A tar archive of the members, in order.
std::string make_tar(const std::vector<TarMember>& members);
// A well-formed package of `version`: "palisor-<version>/" with "palisor" (a shell script
// printing `marker`), "lib/data.bin".
std::string make_package(const std::string& version, const std::string& marker = "");

struct Route {
  int status = 200;
  std::string body = {};
  std::string location = {};                            // a redirect's target (the status says which)
  std::optional<std::size_t> length = std::nullopt;     // a declared Content-Length other than the body's
  bool chunked = false;                   // no length at all
  bool stall = false;                     // half the body, then nothing until released
  bool hold = false;                      // nothing at all until released
};

class UpdateServer {
 public:
  UpdateServer();
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  void route(const std::string& path, Route route);
  // "http://127.0.0.1:<port><path>".
  std::string url(const std::string& path) const;
  int port() const { return port_; }
  // The "X-App-Version" of every request, in arrival order.
  std::vector<std::string> app_versions() const;
  std::size_t requests(const std::string& path) const;
  // Blocks until `path` was asked for at least `count` times.
  void wait_for_request(const std::string& path, std::size_t count = 1) const;
  // Lets held and stalled responses go on.
  void release();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool released_ = false;
  bool stopping_ = false;
  std::map<std::string, Route> routes_;
  std::map<std::string, std::size_t> counts_;
  std::vector<std::string> versions_;
};

}  // namespace palisor::testing
