// The harness itself: what a started program inherits, whatever the test
// process holds open, and how a wrapper is put in front of it.
#include "tests/harness/child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tarn::test {
namespace {

struct InheritRow {
  std::string name;
  Stdout out;
  std::string fds;  // as the stand-in lists them
};

void PrintTo(const InheritRow& row, std::ostream* os) { *os << row.name; }

class Inherits : public ::testing::TestWithParam<InheritRow> {};

// The stand-in runs as the wrapper, so it is handed exactly what the
// program would be, and reports it.
TEST_P(Inherits, OnlyTheStandardDescriptors) {
  const InheritRow& row = GetParam();
  // Open in the test without close-on-exec, as a careless test or library
  // might: the child must not get it.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  std::string path = ::testing::TempDir() + "tarn_harness_out";
  Child child({.args = {"server", "two words"},
               .out = row.out,
               .out_path = path,
               .wrapper = {TARN_HARNESS_STAND_IN}});
  ::close(stray);
  auto exit = child.wait();
  ASSERT_TRUE(exit);
  EXPECT_FALSE(exit->signalled);
  EXPECT_EQ(exit->code, 0) << child.err();
  EXPECT_EQ(child.err(), row.fds + "\n");
  if (row.out == Stdout::Pipe) {
    EXPECT_EQ(lines(child.out()),
              (std::vector<std::string>{Child::binary(), "server", "two words"}));
  }
  ::unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(EachStdout, Inherits,
                         ::testing::Values(InheritRow{"pipe", Stdout::Pipe, "fds 0 1 2"},
                                           InheritRow{"closed", Stdout::Closed, "fds 0 2"},
                                           InheritRow{"dev_full", Stdout::DevFull, "fds 0 1 2"},
                                           InheritRow{"file", Stdout::File, "fds 0 1 2"},
                                           InheritRow{"reader_gone", Stdout::ReaderGone,
                                                      "fds 0 1 2"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarn::test
