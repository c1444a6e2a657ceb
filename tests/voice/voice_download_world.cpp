/*
 * Puts generated model files on two local servers and describes them in catalogue entries whose
 * digest and size come from the same bytes, so a finished download can be checked against its
 * entry. Both model builders go through add_file, which also keeps the bytes for later comparison.
 * They return the entry without adding it to catalogue, which env() passes on as it stands.
 */
#include "voice_download_world.hpp"

#include "core/sha256.hpp"

#include <fstream>

namespace palisor::voice::testing {

namespace stdfs = std::filesystem;

namespace {

std::string digest_of(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finish();
}

}  // namespace

fs::EnvLookup data_env(const stdfs::path& base) {
  // The lambda owns its copy of the path, and other names read as unset, so the machine's real
  // environment has no influence.
  return [text = base.string()](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return text;
    return std::nullopt;
  };
}

std::string slurp(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// temp is declared before tls, so its folder is ready when the certificate is made. The servers
// need tls and therefore start in the body.
VoiceDownloadWorld::VoiceDownloadWorld() : tls(::palisor::testing::make_test_certificate(temp.path())) {
  primary.emplace(tls);
  mirror.emplace(tls);
  stdfs::create_directories(data_dir());
  runtime = std::make_shared<Runtime>(clock::system_clock());
  app.emplace(std::make_shared<StateRegistry>(), shell, runtime, std::make_shared<const config::AppContext>());
}

// Runs before the members are destroyed, so the runtime stops while the servers, shell and app
// still exist.
VoiceDownloadWorld::~VoiceDownloadWorld() { runtime->shutdown(); }

void VoiceDownloadWorld::add_file(VoiceModelSpec& entry, const std::string& filename, std::size_t size) {
  const std::string name(artifact_file_name(filename));
  // The seed depends on size and name length, e.g. 1000 + 7 = 1007, so repeated runs serve
  // identical bytes.
  std::string bytes = ::palisor::testing::pattern_bytes(size, static_cast<std::uint32_t>(size + filename.size()));
  const std::string primary_path = "resolve/" + entry.revision + "/" + name;
  primary->put(primary_path, bytes);
  mirror->put("voice/" + filename, bytes);
  entry.artifacts.push_back({primary->url(primary_path), mirror->url("voice/" + filename), filename, digest_of(bytes), size});
  // The move comes last because both servers and the digest read bytes before it.
  served_[filename] = std::move(bytes);
}

VoiceModelSpec VoiceDownloadWorld::single(const std::string& id, std::size_t size, bool offered) {
  VoiceModelSpec entry{std::nullopt, id, id, "test model", "voice_notes", "rev", {}, offered, true};
  add_file(entry, id + "/" + id + ".bin", size);
  return entry;
}

VoiceModelSpec VoiceDownloadWorld::folder_model(const std::string& id,
                                                const std::vector<std::pair<std::string, std::size_t>>& files) {
  VoiceModelSpec entry{id, id, id, "test export", "voice_notes", "rev-export", {}, true, true};
  for (const auto& [name, size] : files) add_file(entry, id + "/" + name, size);
  return entry;
}

http_client::ClientOptions VoiceDownloadWorld::client_options() const {
  auto options = voice_client_options();
  options.proxy_for = [](std::string_view) { return http_client::ProxyDecision{}; };
  options.trust_file = tls.certificate;
  return options;
}

VoiceDownloadEnv VoiceDownloadWorld::env() const {
  return VoiceDownloadEnv{*app, io, catalogue, client_options()};
}

std::vector<Progress> VoiceDownloadWorld::progress() const {
  std::vector<Progress> out;
  for (const auto& event : shell->events()) {
    if (event.name != kVoiceProgressEvent) continue;
    out.push_back({event.payload["file"].get<std::string>(), event.payload["downloaded_bytes"].get<std::uint64_t>(),
                   event.payload["total_bytes"].get<std::uint64_t>(), event.payload["percent"].get<double>()});
  }
  return out;
}

}  // namespace palisor::voice::testing
