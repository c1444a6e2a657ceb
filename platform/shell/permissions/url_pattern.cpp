// Compiles one regular expression with PCRE2 and tests whole texts against it. Compiled owns the
// code and frees it; a failed compile leaves it null, and matches() then returns false.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/shell/permissions/url_pattern.hpp"

#include <pcre2.h>

namespace palisor::shell {

struct UrlPattern::Compiled {
  pcre2_code* code = nullptr;
  ~Compiled() { pcre2_code_free(code); }
};

UrlPattern::UrlPattern(std::string_view pattern) : compiled_(std::make_unique<Compiled>()) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // "$" is the end of the text only (no final line feed), and the match covers the whole text.
  compiled_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                  PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
}

// Compiled is complete only here, which unique_ptr needs to destroy it.
UrlPattern::~UrlPattern() = default;

bool UrlPattern::matches(std::string_view target) const {
  if (compiled_->code == nullptr) return false;
  // Match data is made per call, so concurrent calls share only the compiled code.
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(compiled_->code, nullptr);
  if (data == nullptr) return false;
  const int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(target.empty() ? "" : target.data()), target.size(), 0, 0, data,
                             nullptr);
  pcre2_match_data_free(data);
  // Negative results cover both no match and a matching error.
  return rc >= 0;
}

}  // namespace palisor::shell
