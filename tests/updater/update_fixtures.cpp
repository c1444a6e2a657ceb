/*
 * Supplies what update tests need to act as a publisher: signatures made by the minisign command,
 * tar archives built in memory with libarchive, and an HTTP server on the loopback address. A test
 * signs the bytes of a package, registers them as a route and hands out the URL and the public key
 * setting. Requests are answered on the server's own threads while the test thread changes routes,
 * reads counters or releases held responses, so the shared state sits behind one mutex. One
 * condition variable reports both arriving requests and release or shutdown.
 */
#include "update_fixtures.hpp"

#include "core/base64.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace palisor::testing {
namespace {

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_whole(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Single-quotes text for the shell. A quote inside closes the string, adds an escaped quote and
// reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Discards the command's output and turns a nonzero exit status into an exception, so a missing
// minisign shows up as a failed fixture and not as an empty key or signature.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

MinisignKey::MinisignKey() {
  const auto pub = dir_ / "key.pub";
  // -W makes a key without a password; otherwise minisign would prompt for one here and again at
  // every signing.
  run("minisign -G -W -f -p " + quoted(pub.string()) + " -s " + quoted((dir_ / "key.sec").string()));
  // The setting is base64 over the whole public key file, its comment line included, not just over
  // the key line.
  setting_ = base64::encode(read_whole(pub));
}

// Returns the full text of the .minisig file, not yet base64 encoded. The trusted comment is
// covered by the signature, so a signature made for one version's comment cannot have that comment
// swapped for another.
std::string MinisignKey::sign(const std::string& bytes, const std::string& trusted_comment, bool legacy) const {
  // The counter gives each call its own file name within the key's folder.
  const auto file = dir_ / ("signed-" + std::to_string(++signed_));
  write_whole(file, bytes);
  run(std::string("minisign -S") + (legacy ? " -l" : "") + " -s " + quoted((dir_ / "key.sec").string()) + " -m " +
      quoted(file.string()) + " -t " + quoted(trusted_comment));
  std::string signature = read_whole(file.string() + ".minisig");
  std::filesystem::remove(file);
  std::filesystem::remove(file.string() + ".minisig");
  return signature;
}

// Takes the signature as sign() returns it. A nonzero exit status for whatever reason reads as
// false, so a false result alone does not prove that the signature was rejected.
bool MinisignKey::minisign_verifies(const std::string& bytes, const std::string& signature) const {
  const auto file = dir_ / "verify-me";
  write_whole(file, bytes);
  write_whole(dir_ / "verify-me.minisig", signature);
  return std::system(("minisign -V -q -p " + quoted((dir_ / "key.pub").string()) + " -m " + quoted(file.string()) +
                      " >/dev/null 2>&1").c_str()) == 0;
}

std::string make_tar(const std::vector<TarMember>& members) {
  archive* writer = archive_write_new();
  archive_write_set_format_pax_restricted(writer);
  std::string out;
  // libarchive hands its output to this callback in blocks, which are appended to out; returning
  // the full length reports the block as consumed.
  archive_write_open(
      writer, &out, nullptr,
      [](archive*, void* data, const void* buffer, std::size_t length) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const TarMember& member : members) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, member.name.c_str());
    archive_entry_set_perm(entry, member.mode);
    switch (member.kind) {
      case TarMember::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size is part of the header, so it must be set before archive_write_header and match
        // the data written afterwards.
        archive_entry_set_size(entry, static_cast<la_int64_t>(member.content.size()));
        break;
      case TarMember::Kind::Folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case TarMember::Kind::Symlink:
        // For links, content holds the target and no data follows the header. Names and targets go
        // in as given, which lets tests build archives that an installer has to refuse.
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, member.content.c_str());
        break;
      case TarMember::Kind::HardLink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, member.content.c_str());
        break;
      case TarMember::Kind::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, 0x0103);
        break;
    }
    archive_write_header(writer, entry);
    if (member.kind == TarMember::Kind::File && !member.content.empty())
      archive_write_data(writer, member.content.data(), member.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive through the callback, so out is complete only after
  // this.
  archive_write_close(writer);
  archive_write_free(writer);
  return out;
}

// With version 99.0.0 and marker new-version-running, the program is a script that prints
// new-version-running; an empty marker makes it print 99.0.0.
std::string make_package(const std::string& version, const std::string& marker) {
  const std::string top = "palisor-" + version + "/";
  return make_tar({{top, TarMember::Kind::Folder, "", 0755},
                   {top + "palisor", TarMember::Kind::File, "#!/bin/sh\necho " + (marker.empty() ? version : marker) + "\n", 0755},
                   {top + "lib", TarMember::Kind::Folder, "", 0755},
                   {top + "lib/data.bin", TarMember::Kind::File, std::string(5000, 'd'), 0644}});
}

UpdateServer::UpdateServer() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    Route route;
    {
      std::unique_lock lock(mutex_);
      // Recorded before the route lookup, so requests answered with 404 count too. A request
      // without the header adds an empty string.
      versions_.push_back(request.get_header_value("X-App-Version"));
      ++counts_[request.path];
      changed_.notify_all();
      const auto found = routes_.find(request.path);
      if (found == routes_.end()) {
        response.status = 404;
        return;
      }
      // Copied under the lock, so the test can replace the route while this response is still
      // being sent.
      route = found->second;
      // Waiting gives up the mutex, so other requests and the test thread carry on while this
      // response is held.
      if (route.hold) changed_.wait(lock, [this] { return released_ || stopping_; });
    }
    response.status = route.status;
    if (!route.location.empty()) response.set_header("Location", route.location);
    if (route.chunked) {
      response.set_chunked_content_provider("application/octet-stream",
                                            [body = route.body](std::size_t, httplib::DataSink& sink) {
                                              sink.write(body.data(), body.size());
                                              sink.done();
                                              return true;
                                            });
      return;
    }
    // A route may announce a length other than its body's. With a body of 100 bytes and a length
    // of 200, the first call sends 100 and the next, at offset 100, ends the transfer early.
    const std::size_t length = route.length.value_or(route.body.size());
    response.set_content_provider(length, "application/octet-stream",
                                  [this, route](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    // A stalled route sends half its body, 2500 of 5000 bytes,
                                    // then blocks until release() or destruction.
                                    const std::size_t half = route.stall ? route.body.size() / 2 : route.body.size();
                                    if (offset < half) {
                                      sink.write(route.body.data() + offset, half - offset);
                                      return true;
                                    }
                                    if (route.stall) {
                                      std::unique_lock lock(mutex_);
                                      changed_.wait(lock, [this] { return released_ || stopping_; });
                                    }
                                    return false;  // the rest never comes: the connection closes
                                  });
  });
  // Binding before the thread starts makes the port known to url() as soon as the constructor
  // returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

UpdateServer::~UpdateServer() {
  {
    std::lock_guard lock(mutex_);
    // Must be set before the server stops: a handler still waiting on a held or stalled route
    // would otherwise keep the join below from finishing.
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void UpdateServer::route(const std::string& path, Route route) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(route);
}

std::string UpdateServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> UpdateServer::app_versions() const {
  std::lock_guard lock(mutex_);
  return versions_;
}

std::size_t UpdateServer::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto found = counts_.find(path);
  return found == counts_.end() ? 0 : found->second;
}

// Counts from the server's start, so it returns at once if enough requests have already arrived.
// It wakes on arrival, possibly before the response is sent, and has no timeout.
void UpdateServer::wait_for_request(const std::string& path, std::size_t count) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    const auto found = counts_.find(path);
    return found != counts_.end() && found->second >= count;
  });
}

void UpdateServer::release() {
  {
    std::lock_guard lock(mutex_);
    // Stays set, so routes requested later no longer hold or stall either.
    released_ = true;
  }
  changed_.notify_all();
}

}  // namespace palisor::testing
