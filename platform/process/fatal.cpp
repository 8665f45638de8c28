/*
 * Reports warnings and fatal errors on descriptor 2 with plain write(2) calls, and ends what the
 * calling thread runs after a fatal one. fatal composes the report from the thread's identity and
 * the source location, prefixes its lines if standard error is the journal, then either runs the
 * hook and exits or throws FatalUnwind. Identity and the re-entry flag are per thread; the hook,
 * under its mutex, and the atomic hint flag are shared by all threads.
 */
#include "platform/process/fatal.hpp"

#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/process/journal.hpp"

namespace tarn {
namespace {

// Thread identity lives in plain thread_local storage so the stack-overflow
// handler can read the name without allocating.
thread_local ThreadRole tls_role = ThreadRole::Plain;
// Tells a thread that was given the role Plain from one given no role; only the latter is checked
// for being the initial thread.
thread_local bool tls_role_set = false;
thread_local char tls_name[16] = "";
thread_local bool tls_in_fatal = false;

std::atomic<bool> hint_written{false};

std::mutex hook_mutex;
std::function<void()> main_hook;

// On Linux the first thread's id equals the process id.
bool is_initial_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    // Interrupted before any byte went out, so the same text is tried again; a short write instead
    // drops what was taken and loops.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nothing more can be done about a broken stderr
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// A report to the journal goes line by line with the error priority, so
// `journalctl -p err` finds it; anywhere else its bytes are left alone.
void write_report(std::string_view text, bool journal) {
  if (journal)
    write_all(STDERR_FILENO, prefix_lines(text, JOURNAL_ERROR_PREFIX));
  else
    write_all(STDERR_FILENO, text);
}

void write_backtrace(bool journal) {
  void* frames[64];
  int depth = ::backtrace(frames, 64);
  if (!journal) {
    // Symbols go straight to the descriptor here, without malloc. The journal needs a prefix on
    // each line, so that path builds the text in memory first.
    write_all(STDERR_FILENO, "stack backtrace:\n");
    ::backtrace_symbols_fd(frames, depth, STDERR_FILENO);
    return;
  }
  std::string text = "stack backtrace:\n";
  // Null when memory runs out, in which case only the heading is written.
  if (char** symbols = ::backtrace_symbols(frames, depth)) {
    for (int i = 0; i < depth; ++i) {
      text += symbols[i];
      text += '\n';
    }
    // The strings live in the same block as the array, so one free releases them all.
    std::free(symbols);
  }
  write_report(text, true);
}

bool backtrace_wanted() {
  const char* value = std::getenv(BACKTRACE_ENV.data());
  // Unset, empty and "0" mean no; any other value, even "no", means yes.
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

}  // namespace

void report_warning(std::string_view text) {
  std::string line(stderr_is_journal() ? JOURNAL_WARNING_PREFIX : std::string_view());
  line += "warning: ";
  line += text;
  line += '\n';
  write_all(STDERR_FILENO, line);
}

void set_thread_identity(ThreadRole role, std::string_view name) {
  tls_role = role;
  tls_role_set = true;
  // Keeps at most 15 bytes plus the terminator: "gpio-event-watcher" becomes "gpio-event-watc".
  size_t n = std::min(name.size(), sizeof tls_name - 1);
  std::memcpy(tls_name, name.data(), n);
  tls_name[n] = '\0';
}

ThreadRole current_thread_role() {
  if (tls_role_set) return tls_role;
  return is_initial_thread() ? ThreadRole::Main : ThreadRole::Plain;
}

const char* current_thread_name() {
  if (tls_name[0] != '\0') return tls_name;
  if (!tls_role_set && is_initial_thread()) return "main";
  return "<unnamed>";
}

void set_main_fatal_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex);
  main_hook = std::move(hook);
}

[[noreturn]] void fatal(std::string_view message, std::source_location where) {
  const char* thread = current_thread_name();
  // Asked only now, never at start-up: a run that fails costs the fstat.
  const bool journal = stderr_is_journal();
  // Also reached when the main hook itself calls fatal, since the flag stays set while the hook
  // runs.
  if (tls_in_fatal) {
    std::string text = "thread '";
    text += thread;
    text += "' raised a fatal error while handling another one; aborting\n";
    write_report(text, journal);
    std::abort();
  }
  tls_in_fatal = true;

  std::string report = "thread '";
  report += thread;
  report += "' failed at ";
  report += where.file_name();
  report += ':';
  report += std::to_string(where.line());
  report += ':';
  report += std::to_string(where.column());
  report += ":\n";
  report += message;
  report += '\n';
  bool with_backtrace = backtrace_wanted();
  // The exchange lets one thread alone see false. When a backtrace is wanted it is not evaluated,
  // so the hint stays unspent.
  if (!with_backtrace && !hint_written.exchange(true)) {
    report += "note: run with `";
    report += BACKTRACE_ENV;
    report += "=1` environment variable to display a backtrace\n";
  }
  write_report(report, journal);
  if (with_backtrace) write_backtrace(journal);

  if (current_thread_role() == ThreadRole::Main) {
    std::function<void()> hook;
    {
      std::lock_guard lock(hook_mutex);
      // Taken out under the lock but called after its release, so a hook that calls
      // set_main_fatal_hook does not deadlock.
      hook = std::move(main_hook);
    }
    if (hook) hook();
    // _exit skips stdio's own flush, and buffered output would be lost.
    std::fflush(stdout);
    ::_exit(101);
  }
  // The thread may go on after the unwind is caught; left set, the flag would turn its next fatal
  // error into an abort.
  tls_in_fatal = false;
  throw FatalUnwind{};
}

[[noreturn]] void fatal(std::string_view message, std::string_view detail,
                        std::source_location where) {
  std::string text(message);
  text += ": ";
  text += detail;
  fatal(text, where);
}

}  // namespace tarn
