/*
 * Checks the textual form and the distinctness of generated identifiers, drawn one at a time and
 * as one concatenated batch string. Both tests pass every identifier through the same form check
 * and count the distinct values with a set.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/uuid.hpp"

namespace velmarind::platform {
namespace {

// 8-4-4-4-12 lower-case hexadecimal, version 4, variant 10xx.
bool is_v4_form(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth, where
  // the variant bits 10xx leave just 8, 9, a or b.
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

TEST(NewUuidV4, IsLowerCaseVersionFourWithTheStandardVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto uuid = new_uuid_v4();
    ASSERT_TRUE(uuid.has_value());
    EXPECT_TRUE(is_v4_form(*uuid)) << *uuid;
    seen.insert(*uuid);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(NewUuidsV4, ABatchHoldsDistinctIdentifiersOfTheSameForm) {
  auto batch = new_uuids_v4(5000);
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), 5000u * UUID_TEXT_LENGTH);
  std::set<std::string> seen;
  for (std::size_t i = 0; i < 5000; ++i) {
    // The batch is one string without separators, so identifier i starts at i * UUID_TEXT_LENGTH.
    const std::string uuid = batch->substr(i * UUID_TEXT_LENGTH, UUID_TEXT_LENGTH);
    EXPECT_TRUE(is_v4_form(uuid)) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 5000u);
  EXPECT_TRUE(new_uuids_v4(0).value().empty());
}

}  // namespace
}  // namespace velmarind::platform
