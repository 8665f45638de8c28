/*
 * Compares client_status with the exact text expected for each pairing of a line refusal and a
 * registration result. The table covers success, a busy line with and without a named holder, and
 * errors that fall back to the registration's own diagnostic.
 */
#include "src/status.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace tarn {
namespace {

TEST(ClientStatus, SaysWhetherAndWhyTheButtonIsWatched) {
  const std::expected<void, GpioError> watched;
  auto failed = [](int code) -> std::expected<void, GpioError> {
    return std::unexpected(GpioError::io(SystemError{code}));
  };
  struct Row {
    std::optional<LineRefusal> refusal;
    std::expected<void, GpioError> watching;
    std::string status;
  };
  // In the label with control characters, the line feed gives the first '?'; the quote, the
  // backslash, 0x7f, 0xc3 and 0xa9 give the five at the end. The EINVAL row has a refusal too, but
  // only EBUSY leads to the holder text.
  const Row rows[] = {
      {std::nullopt, watched, "client role, watching GPIO 4"},
      {LineRefusal{SystemError{EBUSY}, "onewire@4"}, failed(EBUSY),
       "client role, not watching GPIO 4: in use by \"onewire@4\""},
      {LineRefusal{SystemError{EBUSY}, ""}, failed(EBUSY),
       "client role, not watching GPIO 4: in use by another driver or program"},
      // Whatever a program names itself, the status stays one line.
      {LineRefusal{SystemError{EBUSY}, "x\nREADY=1\"\\\x7f\xc3\xa9"}, failed(EBUSY),
       "client role, not watching GPIO 4: in use by \"x?READY=1?????\""},
      {LineRefusal{SystemError{EINVAL}, ""}, failed(EINVAL),
       "client role, not watching GPIO 4: Io(EINVAL, os error 22, InvalidInput: Invalid "
       "argument)"},
      // Granted, but the kernel would not report its edges.
      {std::nullopt, failed(ENOTTY),
       "client role, not watching GPIO 4: Io(ENOTTY, os error 25, Unsupported: Inappropriate "
       "ioctl for device)"},
  };
  for (const Row& row : rows) EXPECT_EQ(client_status(row.refusal, row.watching), row.status);
}

}  // namespace
}  // namespace tarn
