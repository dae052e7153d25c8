#include "platform/kept_answers.hh"

#include <gtest/gtest.h>

namespace uvo {
namespace {

TEST(KeptAnswers, APageLoadedAnewDropsWhatTheEarlierOneWasAnswered) {
  KeptAnswers kept;
  kept.page_loaded();
  const auto first = kept.page();
  const auto fetched = kept.keep(first, "fetched");
  const auto left = kept.keep(first, "left");
  ASSERT_TRUE(fetched && left);
  EXPECT_EQ(kept.take(*fetched), "fetched");
  EXPECT_EQ(kept.take(*fetched), std::nullopt);  // once

  kept.page_loaded();
  EXPECT_EQ(kept.take(*left), std::nullopt);
  // Still running when the page was loaded anew: its answer has no one to fetch it.
  EXPECT_EQ(kept.keep(first, "late"), std::nullopt);
  const auto current = kept.keep(kept.page(), "current");
  ASSERT_TRUE(current);
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.take(*current), "current");
}

}  // namespace
}  // namespace uvo
