/*
 * Turns the reasons for missing GPIO register windows into one sentence, then frames it as a
 * notice line and writes that to standard error.
 */
#include "src/notice.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/process/journal.hpp"
#include "src/messages.hpp"

namespace tarn {
namespace {

std::string state(const std::string& path, SystemError error) {
  switch (error.code) {
    case ENOENT: return path + " " + DOES_NOT_EXIST;
    case EACCES:
    case EPERM: return path + " " + IS_REFUSED;
    // Any code without a case of its own also ends up here.
    default: return path + " " + HAS_NO_DRIVER;  // ENODEV, ENXIO
  }
}

}  // namespace

std::string no_window_notice(const NoWindow& why) {
  std::string text = NO_WINDOW + state(why.window, why.missing);
  // Without an answer for /dev/mem the separator is left out too; the closing parenthesis comes
  // with the consequence text.
  if (why.dev_mem) text += NO_WINDOW_SEPARATOR + state("/dev/mem", *why.dev_mem);
  return text + NO_WINDOW_CONSEQUENCE;
}

std::string notice_line(std::string_view text, bool journal) {
  std::string line(journal ? JOURNAL_NOTICE_PREFIX : std::string_view());
  line += NOTICE;
  line += text;
  line += '\n';
  return line;
}

void report_notice(std::string_view text) {
  std::string line = notice_line(text, stderr_is_journal());
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero ends the loop too: it would shorten nothing, so retrying could spin forever.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tarn
