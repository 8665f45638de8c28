/*
 * Judges how a run of the program ended, from its exit status and the text it left on stdout and
 * stderr. expect_clean_stop joins two of the checks, the status first and then the ending. Text is
 * cut up by lines() and compared with the harness's message constants.
 */
#include "tests/harness/checks.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarn::test {

// The search resumes after the whole match, so "aa" is found once in "aaa". `what` must not be
// empty, or `at` would not move on.
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size()))
    ++n;
  return n;
}

void expect_exit(Child& child, int code, std::chrono::milliseconds timeout) {
  auto exit = child.wait(timeout);
  ASSERT_TRUE(exit) << "hung; stdout so far:\n" << child.out() << "stderr so far:\n" << child.err();
  EXPECT_FALSE(exit->signalled) << "killed by signal " << exit->code << "\n" << child.err();
  EXPECT_EQ(exit->code, code) << child.err();
}

void expect_clean_ending(const std::string& out, const std::string& err) {
  EXPECT_EQ(err, "");
  EXPECT_EQ(occurrences(out, STOPPED), 1u) << out;
  EXPECT_EQ(occurrences(out, FINAL), 1u) << out;
  auto got = lines(out);
  // Fatal, because with fewer than two lines got.size() - 2 would wrap round.
  ASSERT_GE(got.size(), 2u) << out;
  EXPECT_TRUE(is_info_line(got[got.size() - 2], STOPPED)) << got[got.size() - 2];
  EXPECT_TRUE(is_info_line(got.back(), FINAL)) << got.back();
  // lines() gives the same result with or without a final newline, so that is tested on the raw
  // text.
  EXPECT_TRUE(out.ends_with("\n")) << out;
}

void expect_clean_stop(Child& child, std::chrono::milliseconds timeout) {
  expect_exit(child, 0, timeout);
  // A fatal assertion returns only from expect_exit itself, so the caller has to ask.
  if (::testing::Test::HasFatalFailure()) return;
  expect_clean_ending(child.out(), child.err());
}

bool is_fatal_report(const std::string& err, const std::string& thread,
                     const std::string& leading) {
  auto report = lines(err);
  // The size comes first, as the indexes rely on it.
  return report.size() == 3 && report[0].starts_with("thread '" + thread + "' failed at ") &&
         report[0].ends_with(":") && report[1].starts_with(leading) && report[2] == HINT;
}

void expect_fatal_report(const std::string& err, const std::string& thread,
                         const std::string& leading) {
  auto report = lines(err);
  ASSERT_EQ(report.size(), 3u) << err;
  EXPECT_TRUE(report[0].starts_with("thread '" + thread + "' failed at ")) << report[0];
  EXPECT_TRUE(report[0].ends_with(":")) << report[0];
  EXPECT_TRUE(report[1].starts_with(leading))
      << "expected to start with: " << leading << "\n got: " << report[1];
  EXPECT_EQ(report[2], HINT);
}

}  // namespace tarn::test
