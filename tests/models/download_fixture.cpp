/*
 * Builds the world a download test runs in and reads back what the download announced. The
 * constructor serves the pattern bytes, adds a model that points at them to the program's own
 * bases and wires the runtime and the app handle; env() hands these parts to the code under test.
 * download() runs one transfer to its answer, then waits for the checkpoint's turn, so that a test
 * does not look at the files during a late write. take_events() shortens the shell's event log,
 * starting where its last call ended.
 */
#include "download_fixture.hpp"

#include "models/download_ticker.hpp"

#include "download_wait.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace palisor::models::testing {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits a byte keep a leading zero: 0x0a gives "0a", so the 32 bytes of a SHA-256 make 64
  // characters.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The fields are built in the header's order: the certificate needs tls_folder and the server
// needs tls, so those declarations must keep their order.
DownloadFixture::DownloadFixture(std::size_t size, std::optional<std::string> sha256, bool over_tls)
    : bytes(palisor::testing::pattern_bytes(size, static_cast<std::uint32_t>(size))),
      tls(over_tls ? std::optional(palisor::testing::make_test_certificate(tls_folder.path())) : std::nullopt),
      server(tls) {
  server.put("test-base.gguf", bytes);
  base.name = "test-base";
  base.display_name = "Test base";
  base.gguf_file = "test-base.gguf";
  base.size_bytes = size;
  // Whole-number division: 21 MiB, 22020096 bytes, gives 22, and a size under 1000000 gives 0.
  base.size_mb = size / 1000000;
  base.download_url = server.url("test-base.gguf");
  // A hash passed in is taken as it is, so a test can announce one that the served bytes don't
  // have.
  base.sha256_hash = sha256 ? *sha256 : sha256_hex(bytes);
  auto bases = program_catalogue().bases();
  bases.push_back(base);
  catalogue.emplace(catalogue_from(shipped_document(), bases));
  runtime = std::make_shared<Runtime>(clock);
  app.emplace(registry, shell, runtime, std::make_shared<const config::AppContext>());
}

DownloadFixture::~DownloadFixture() { runtime->shutdown(); }

DownloadEnv DownloadFixture::env() const {
  http_client::ClientOptions options;
  options.proxy_for = [](std::string_view) { return http_client::ProxyDecision{}; };
  if (tls) options.trust_file = tls->certificate;
  return DownloadEnv{*app, io, *catalogue, options};
}

std::expected<void, std::string> DownloadFixture::download(std::string_view name) {
  auto result = palisor::testing::download_and_wait(env(), name, state);
  wait_for_checkpoint();
  return result;
}

void DownloadFixture::wait_for_checkpoint() {
  // Getting the turn means the writer that held it is done; a closed queue gives no turn, so that
  // case polls instead.
  auto settled = state.checkpoint_lock->acquire_blocking(app->runtime());
  if (!settled && settled.error() == Refusal::Closed) {
    EXPECT_TRUE(eventually([this] { return checkpoint_settled(); })) << "the last checkpoint never ended";
    return;
  }
  EXPECT_TRUE(settled.has_value()) << "the checkpoint's turn was refused";
}

bool DownloadFixture::checkpoint_settled() {
  if (!state.checkpoint_lock->closed()) return state.checkpoint_lock->try_acquire().has_value();
  return !state.checkpoint_lock->held() && !state.file_claims->claimed(*base.gguf_file);
}

std::vector<std::string> DownloadFixture::take_events() {
  const auto all = shell->events();
  std::vector<std::string> out;
  for (std::size_t i = consumed_; i < all.size(); ++i) {
    const auto& event = all[i];
    events_seen.push_back(event);
    if (event.name == kDownloadStatusEvent) {
      out.push_back(fmt::format("status {} {}", event.payload["status"].get<std::string>(),
                                event.payload["bytes_completed"].get<std::uint64_t>()));
    } else if (event.name == kDownloadProgressEvent) {
      // Joins neighbours only: progress, progress, status, progress gives three entries.
      if (out.empty() || out.back() != "progress") out.push_back("progress");
    } else {
      out.push_back(event.name == "ai-generation-status" ? "ai" : event.name);
    }
  }
  consumed_ = all.size();
  return out;
}

}  // namespace palisor::models::testing
