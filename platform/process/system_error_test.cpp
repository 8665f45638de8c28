/*
 * Pins the exact text of detail() for known error numbers and for one without a name, using
 * Linux's numbering and English descriptions.
 */
#include "platform/process/system_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarn {
namespace {

TEST(SystemError, DetailNamesSymbolNumberKindAndDescription) {
  EXPECT_EQ(SystemError{ENOENT}.detail(),
            "ENOENT, os error 2, NotFound: No such file or directory");
  EXPECT_EQ(SystemError{EMFILE}.detail(),
            "EMFILE, os error 24, TooManyOpenFiles: Too many open files");
  EXPECT_EQ(SystemError{EACCES}.detail(),
            "EACCES, os error 13, PermissionDenied: Permission denied");
  EXPECT_EQ(SystemError{EBUSY}.detail(),
            "EBUSY, os error 16, ResourceBusy: Device or resource busy");
}

TEST(SystemError, UnknownNumberStillReads) {
  // 9999 has no symbol or description, so each part falls back separately while the number is
  // kept.
  EXPECT_EQ(SystemError{9999}.detail(), "E?, os error 9999, Other: Unknown error");
}

}  // namespace
}  // namespace tarn
