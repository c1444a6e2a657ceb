// PackStore's slots start empty, hand out shared sets that stay valid after they are replaced,
// and are independent of one another.
#include "prompts/pack_store.hpp"

#include <gtest/gtest.h>

namespace palisor {
namespace {

using prompt_library::DigestPromptSet;
using prompt_library::WebPromptSet;

TEST(PackStore, SlotsHoldSharedSets) {
  PackStore store;
  EXPECT_EQ(store.digest.get().value(), nullptr);
  EXPECT_EQ(store.summary.get().value(), nullptr);
  EXPECT_EQ(store.web.get().value(), nullptr);

  ASSERT_TRUE(store.digest.put(std::make_shared<const DigestPromptSet>(DigestPromptSet{"one", "sparse"})));
  const auto held = store.digest.get().value();
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(store.digest.put(std::make_shared<const DigestPromptSet>(DigestPromptSet{"two", "sparse"})));
  EXPECT_EQ(held->system, "one");  // a reader keeps the set it took
  EXPECT_EQ(store.digest.get().value()->system, "two");
  EXPECT_EQ(store.cross_session.get().value(), nullptr);

  ASSERT_TRUE(store.web.put(std::make_shared<const WebPromptSet>(WebPromptSet{{"web.x", "t"}})));
  EXPECT_EQ(store.web.get().value()->at("web.x"), "t");
  ASSERT_TRUE(store.digest.put(nullptr));
  EXPECT_EQ(store.digest.get().value(), nullptr);
}

}  // namespace
}  // namespace palisor
