#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/uuid.hpp"

namespace velmarind::platform {
namespace {

TEST(NewUuidV4, IsLowerCaseVersionFourWithTheStandardVariant) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto uuid = new_uuid_v4();
    ASSERT_TRUE(uuid.has_value());
    EXPECT_TRUE(std::regex_match(*uuid, form)) << *uuid;
    seen.insert(*uuid);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace velmarind::platform
