#pragma once

// The expectations that end-to-end tests share about how a run of the
// program ended.

#include <chrono>
#include <cstddef>
#include <string>

#include "tests/harness/child.hpp"

namespace tarn::test {

// The last line of every fatal-error report without a backtrace.
inline const std::string HINT =
    "note: run with `TARN_BACKTRACE=1` environment variable to display a backtrace";

// How often `what` occurs in `text`, without overlaps.
std::size_t occurrences(const std::string& text, const std::string& what);

// The process ended by itself within `timeout`, not by a signal, with
// status `code`.
void expect_exit(Child& child, int code, std::chrono::milliseconds timeout = WAIT);

// A stop's ending: every line whole, the stop message and then the final
// line, each exactly once, at the end; and nothing on stderr (`err`, for a
// caller that has taken its own lines out of it).
void expect_clean_ending(const std::string& out, const std::string& err);

// A clean stop: status 0, and the ending above.
void expect_clean_stop(Child& child, std::chrono::milliseconds timeout = WAIT);

// A fatal error's report on `thread`: "thread 'NAME' failed at FILE:LINE:COL:",
// the message starting with `leading`, the hint, and nothing else.
bool is_fatal_report(const std::string& err, const std::string& thread, const std::string& leading);
void expect_fatal_report(const std::string& err, const std::string& thread,
                         const std::string& leading);

}  // namespace tarn::test
