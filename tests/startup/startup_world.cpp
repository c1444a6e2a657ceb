/*
 * Gives start-up tests a world they control: scripted lock results, an in-process app context, and
 * an environment lookup that points the data folder at a temporary base. The ports handed to
 * start-up code share the world's store, files and locks, so a test can script or inspect them
 * around a run. Free helpers write, read and snapshot files, so that a test can compare a folder
 * before and after.
 */
#include "startup_world.hpp"

#include "db/keychain.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace palisor::testing {

// Each call uses up at most one scripted entry: 0 reports the lock as held, a positive value
// becomes an errno failure, and an empty script leaves -1, which goes to the real lock. After
// busy(2) and fail(5), calls give false, false, error 5, then real results.
fs::FsResult<bool> ScriptedLocks::try_lock_exclusive(const fs::File& file) {
  int scripted = -1;
  {
    std::lock_guard lock(mutex_);
    ++tries_;
    if (!script_.empty()) {
      scripted = script_.front();
      script_.pop_front();
    }
  }
  if (scripted == 0) return false;
  if (scripted > 0) return std::unexpected(fs::FsError::from_errno(scripted));
  return lock::real_lock_ops().try_lock_exclusive(file);
}

void ScriptedLocks::busy(int times) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < times; ++i) script_.push_back(0);
}

// Needs a positive number, because 0 in the script means busy.
void ScriptedLocks::fail(int error_number) {
  std::lock_guard lock(mutex_);
  script_.push_back(error_number);
}

int ScriptedLocks::tries() const {
  std::lock_guard lock(mutex_);
  return tries_;
}

namespace {

std::shared_ptr<const config::AppContext> context_for(const std::function<void(config::AppContext&)>& adjust) {
  auto context = std::make_shared<config::AppContext>(config::generated_context());
  if (adjust) adjust(*context);
  return context;
}

}  // namespace

StartupWorld::StartupWorld(const std::function<void(config::AppContext&)>& adjust)
    : shell_(std::make_shared<FakeShell>()),
      registry_(std::make_shared<StateRegistry>()),
      runtime_(std::make_shared<Runtime>(clock_, RuntimeOptions{1, 2})),
      app_(registry_, shell_, runtime_, context_for(adjust)) {
  // Lock retries and the online backup's pauses sleep on the clock: let them pass by themselves.
  clock_.set_auto_advance(true);
}

// Runs before any member is destroyed, so the runtime stops while the clock it was given still
// exists.
StartupWorld::~StartupWorld() { runtime_->shutdown(); }

// The lambda holds its own copy of the base path. With resolvable false, every name is reported as
// unset.
fs::EnvLookup StartupWorld::env(bool resolvable) const {
  const std::string base = base_.path().string();
  return [base, resolvable](std::string_view name) -> std::optional<std::string> {
    if (resolvable && name == "XDG_DATA_HOME") return base;
    return std::nullopt;
  };
}

startup::StartupPorts StartupWorld::ports(bool resolvable) {
  return startup::StartupPorts(store_, files_, env(resolvable), locks_);
}

std::optional<std::string> StartupWorld::stored_key() const {
  return store_.peek("com.palisor.app", std::string(db::kDatabaseKeyAccount));
}

void put_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A file that cannot be opened reads as an empty string.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<FileImage> files_below(const std::filesystem::path& folder) {
  std::vector<FileImage> images;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    images.push_back({std::filesystem::relative(entry.path(), folder).string(), file_text(entry.path()),
                      entry.last_write_time()});
  }
  // Directory iteration has no set order, so sorting makes two snapshots comparable element by
  // element.
  std::sort(images.begin(), images.end(), [](const auto& a, const auto& b) { return a.relative < b.relative; });
  return images;
}

}  // namespace palisor::testing
