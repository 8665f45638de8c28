/*
 * Pins the exact text of the five error kinds and the sorting of failed opens by errno, using
 * plain codes so that no device is needed.
 */
#include "platform/gpio/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarn {
namespace {

TEST(GpioError, DiagnosticTexts) {
  EXPECT_EQ(GpioError::unknown_model().diagnostic(), "UnknownModel");
  EXPECT_EQ(GpioError::pin_used(4).diagnostic(), "PinUsed(4)");
  EXPECT_EQ(GpioError::pin_not_available(58).diagnostic(), "PinNotAvailable(58)");
  EXPECT_EQ(GpioError::permission_denied("/dev/gpiomem").diagnostic(),
            "PermissionDenied(\"/dev/gpiomem\")");
  // The text in the parentheses comes from `SystemError::detail()`, so rewording that breaks this
  // test too.
  EXPECT_EQ(GpioError::io(SystemError{ENOENT}).diagnostic(),
            "Io(ENOENT, os error 2, NotFound: No such file or directory)");
}

TEST(GpioError, OnlyRefusedOpensNameThePath) {
  EXPECT_EQ(GpioError::open_failed("/dev/mem", SystemError{EACCES}).diagnostic(),
            "PermissionDenied(\"/dev/mem\")");
  // EPERM has to give the same result as EACCES, path included.
  EXPECT_EQ(GpioError::open_failed("/dev/mem", SystemError{EPERM}).diagnostic(),
            "PermissionDenied(\"/dev/mem\")");
  // ENOENT is no refusal, so the code must survive unchanged in `error`.
  GpioError missing = GpioError::open_failed("/dev/gpiochip3", SystemError{ENOENT});
  EXPECT_EQ(missing.kind, GpioError::Kind::Io);
  EXPECT_EQ(missing.error, SystemError{ENOENT});
}

}  // namespace
}  // namespace tarn
