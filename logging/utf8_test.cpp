/*
 * Checks the validator at its limits, with U+FFFF and U+10FFFF as the highest accepted values.
 */
#include "logging/utf8.hpp"

#include <gtest/gtest.h>

namespace tarn {
namespace {

TEST(Utf8, AcceptsWellFormedRejectsTheRest) {
  for (std::string_view good : {"", "client", "🚩 ß ℹ", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf"})
    EXPECT_TRUE(is_valid_utf8(good)) << good;
  // ED A0 80 decodes to U+D800, the first surrogate; F4 90 80 80 to 0x110000, one too high.
  for (std::string_view bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
                               "\xf4\x90\x80\x80", "ab\xc3", "\x80", "\xe2\x82"})
    EXPECT_FALSE(is_valid_utf8(bad));
}

}  // namespace
}  // namespace tarn
