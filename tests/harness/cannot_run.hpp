#pragma once

// A case that cannot run on this machine (no seccomp, a real Raspberry Pi
// where the case needs a machine that is not one) says so the way the test
// scripts do (tests/harness/steps.sh): a skip, with its reason added to the
// file TARN_SKIP_LOG names so that scripts/test lists it, or under CI=true a
// failure, so that CI is never green with a case left out.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace tarn::test {

inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// The current case's CTest name (Suite.Case, with gtest_discover_tests'
// prefix-free naming) and the reason, one line, appended to TARN_SKIP_LOG.
inline void record_skip(const std::string& reason) {
  const char* log = std::getenv("TARN_SKIP_LOG");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (log == nullptr || *log == '\0' || info == nullptr) return;
  std::ofstream(log, std::ios::app)
      << info->test_suite_name() << '.' << info->name() << ": " << reason << '\n';
}

}  // namespace tarn::test

// Ends the current case: skipped with `reason`, or under CI=true failed.
#define TARN_CANNOT_RUN(reason)                                                             \
  do {                                                                                      \
    const std::string tarn_reason_ = (reason);                                              \
    if (::tarn::test::under_ci()) GTEST_FAIL() << "cannot run (CI=true): " << tarn_reason_; \
    ::tarn::test::record_skip(tarn_reason_);                                                \
    GTEST_SKIP() << tarn_reason_;                                                           \
  } while (false)
