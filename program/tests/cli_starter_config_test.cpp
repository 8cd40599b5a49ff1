#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "starter_config.hpp"

namespace {

using quorvel::dispatch::STARTER_CONFIG;

// Editors and formatters like to "fix" this text; these are the properties
// that users' copies and diffs depend on.
TEST(StarterConfig, KeepsItsLayout)
{
    ASSERT_FALSE(STARTER_CONFIG.empty());
    EXPECT_EQ(STARTER_CONFIG.back(), '\n');
    EXPECT_EQ(STARTER_CONFIG.find('\t'), std::string_view::npos);
    EXPECT_EQ(STARTER_CONFIG.find(" \n"), std::string_view::npos);
    EXPECT_EQ(STARTER_CONFIG.find('\r'), std::string_view::npos);
    EXPECT_TRUE(STARTER_CONFIG.starts_with("# quorvel.yaml \u2014 drive a harness"));
    EXPECT_TRUE(STARTER_CONFIG.ends_with(
        "# assessment: \"Identify useful follow-up work that was left out of scope.\"\n"));
}

}  // namespace
