// CaptureSink: a log sink for tests that keeps every record in memory. ScopedCapture installs one
// as the process-wide sink for the life of a test and removes it afterwards. Safe from any thread.
#pragma once

#include "core/logging.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace palisor::testing {

class CaptureSink final : public logging::Sink {
 public:
  void write(const logging::Record& record) override;
  // Every record so far, in the order written.
  std::vector<logging::Record> records() const;
  // The messages of the records with this level and target.
  std::vector<std::string> messages(logging::Level level, std::string_view target) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<logging::Record> records_;
};

// Installs a CaptureSink (by default letting every record through) until destroyed.
class ScopedCapture {
 public:
  explicit ScopedCapture(logging::Filter filter = {logging::Level::Trace, {}});
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace palisor::testing
