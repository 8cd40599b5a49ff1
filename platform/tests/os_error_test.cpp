/*
 * Checks that the error text joins the system's message and its number.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "os/error.hpp"

TEST(SystemErrorText, EndsWithTheOsErrorNumber)
{
    EXPECT_EQ(platform::system_error_text(ENOENT), "No such file or directory (os error 2)");
}
