#include "src/args.hpp"

#include <gtest/gtest.h>

#include "src/role.hpp"

namespace tarn {
namespace {

TEST(Role, ChosenByteForByte) {
  struct Case {
    std::optional<std::string_view> arg;
    Role role;
  };
  for (auto [arg, role] : {Case{"client", Role::Client}, Case{"server", Role::Server},
                           Case{std::nullopt, Role::None}, Case{"", Role::None}, Case{"Client", Role::None},
                           Case{"client ", Role::None}, Case{" server", Role::None},
                           Case{"clientx", Role::None}, Case{std::string_view("client\0", 7), Role::None}}) {
    EXPECT_EQ(parse_role(arg), role) << (arg ? std::string(*arg) : "<none>");
  }
}

TEST(Utf8, AcceptsWellFormedRejectsTheRest) {
  for (std::string_view good : {"", "client", "🚩 ß ℹ", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf"})
    EXPECT_TRUE(is_valid_utf8(good)) << good;
  for (std::string_view bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "ab\xc3",
                               "\x80", "\xe2\x82"})
    EXPECT_FALSE(is_valid_utf8(bad));
}

TEST(Args, FirstArgumentOnly) {
  char prog[] = "tarn_pivot", first[] = "server", extra[] = "\xff";
  char* argv[] = {prog, first, extra};
  EXPECT_EQ(first_argument({argv, 3}), "server");
  EXPECT_EQ(first_argument({argv, 1}), std::nullopt);
  EXPECT_EQ(first_argument({argv, 0}), std::nullopt);
}

}  // namespace
}  // namespace tarn
