/*
 * Checks that role words match exactly and that only the argument after the program name is read.
 */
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
  // The last case is a seven-byte view that includes its NUL; a comparison stopping there would
  // wrongly accept it as client.
  for (auto [arg, role] :
       {Case{"client", Role::Client}, Case{"server", Role::Server}, Case{std::nullopt, Role::None},
        Case{"", Role::None}, Case{"Client", Role::None}, Case{"client ", Role::None},
        Case{" server", Role::None}, Case{"clientx", Role::None},
        Case{std::string_view("client\0", 7), Role::None}}) {
    EXPECT_EQ(parse_role(arg), role) << (arg ? std::string(*arg) : "<none>");
  }
}

TEST(Args, FirstArgumentOnly) {
  // The lone 0xff byte is invalid UTF-8, so examining the third argument would be fatal.
  char prog[] = "tarn_pivot", first[] = "server", extra[] = "\xff";
  char* argv[] = {prog, first, extra};
  EXPECT_EQ(first_argument({argv, 3}), "server");
  EXPECT_EQ(first_argument({argv, 1}), std::nullopt);
  EXPECT_EQ(first_argument({argv, 0}), std::nullopt);
}

}  // namespace
}  // namespace tarn
