// A voice-model download against two loopback TLS servers (primary and mirror) that trust a
// certificate made for the test: a data folder of its own, a test catalogue of small files
// served by both, the recorded progress events and helpers to read them. For the download tests.
#pragma once

#include "core/app_handle.hpp"
#include "fake_shell.hpp"
#include "loopback_server.hpp"
#include "platform/fs/faulty_fs.hpp"
#include "one_proxy_resolver.hpp"
#include "temp_dir.hpp"
#include "test_certificate.hpp"
#include "voice/voice_model_downloads.hpp"
#include "voice/voice_model_transfer.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace palisor::voice::testing {

using ::palisor::testing::OneProxyResolver;

struct Progress {
  std::string file;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  double percent = 0;
};

// The environment of a data folder below `base`.
fs::EnvLookup data_env(const std::filesystem::path& base);

class VoiceDownloadWorld {
 public:
  VoiceDownloadWorld();
  ~VoiceDownloadWorld();

  // A model of one file "<id>/<id>.bin" of `size` pattern bytes, served by both servers.
  VoiceModelSpec single(const std::string& id, std::size_t size, bool offered = true);
  // An export "<id>" of files "<id>/<name>" with the given sizes.
  VoiceModelSpec folder_model(const std::string& id, const std::vector<std::pair<std::string, std::size_t>>& files);
  // The bytes served for a catalogue file name.
  const std::string& bytes_of(const std::string& filename) const { return served_.at(filename); }

  std::filesystem::path data_dir() const { return temp / "xdg" / "com.palisor.app"; }
  std::filesystem::path models_dir() const { return data_dir() / "palisor-data" / "audio-models"; }
  // The run's client options: direct, trusting the test certificate only.
  http_client::ClientOptions client_options() const;
  VoiceDownloadEnv env() const;
  std::vector<Progress> progress() const;

  ::palisor::testing::TempDir temp;
  ::palisor::testing::TlsFiles tls;
  std::optional<::palisor::testing::LoopbackServer> primary;
  std::optional<::palisor::testing::LoopbackServer> mirror;
  fs::FaultyFs faulty;
  IoPorts io{faulty, clock::system_clock(), data_env(temp / "xdg")};
  std::shared_ptr<::palisor::testing::FakeShell> shell = std::make_shared<::palisor::testing::FakeShell>();
  std::shared_ptr<Runtime> runtime;
  std::optional<AppHandle> app;
  std::vector<VoiceModelSpec> catalogue;
  AudioDownloadState state;

 private:
  // Serves the bytes of a catalogue file on both servers and adds it to the entry.
  void add_file(VoiceModelSpec& entry, const std::string& filename, std::size_t size);
  std::map<std::string, std::string> served_;
};

// Reads a whole file (empty when missing).
std::string slurp(const std::filesystem::path& path);

}  // namespace palisor::voice::testing
