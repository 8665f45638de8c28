#pragma once

#include <string>
#include <string_view>

#include "platform/gpio/window.hpp"

namespace tarn {

// Priority prefix that files a line in the journal as a notice
// (LOG_NOTICE): normal but significant. Not a warning: on Debian's kernels
// the kernel's pull-up is how the button is meant to work, at every start,
// and `journalctl -p warning` should not list a service that works.
inline constexpr std::string_view JOURNAL_NOTICE_PREFIX = "<5>";

// What the operator is told where the kernel makes no register window: the
// missing window, /dev/mem's answer, and what differs from the register path.
std::string no_window_notice(const NoWindow& why);

// "notice: TEXT" and a line feed, with the notice priority first when
// standard error is the journal (`journal`).
std::string notice_line(std::string_view text, bool journal);

// Writes notice_line(text) on standard error in one write, so no other
// thread's output lands inside it; a failed write is dropped, as the
// notice changes nothing of the run.
void report_notice(std::string_view text);

}  // namespace tarn
