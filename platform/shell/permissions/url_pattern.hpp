// The URL-open pattern: one regular expression that the whole target text must match (anchored at
// both ends, case-sensitive). Compiled once; matches() is safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace palisor::shell {

class UrlPattern {
 public:
  // A pattern that does not compile matches nothing.
  explicit UrlPattern(std::string_view pattern);
  ~UrlPattern();
  UrlPattern(const UrlPattern&) = delete;
  UrlPattern& operator=(const UrlPattern&) = delete;

  bool matches(std::string_view target) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace palisor::shell
