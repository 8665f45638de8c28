#pragma once

#include <functional>
#include <source_location>
#include <string_view>

namespace tarn {

// What a fatal error ends depends on the thread it is raised on: the main
// thread ends the process, a task ends as failed, any other thread ends.
enum class ThreadRole { Main, Task, Plain };

// Thrown by `fatal` on every thread but the main one, and caught where that
// thread's (or task's) body started. Deliberately not a std::exception, so
// that no ordinary handler swallows it on the way.
struct FatalUnwind {};

// Writes the fatal-error report to standard error and ends what this thread
// is running: on the main thread the process (status 101, after the runtime
// shutdown hook and a flush of stdout); elsewhere it unwinds by throwing
// FatalUnwind. A fatal error raised while the same thread is still writing a
// report aborts the process.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

// The convention for a failed operation: "step message: diagnostic".
[[noreturn]] void fatal(std::string_view message, std::string_view detail,
                        std::source_location where = std::source_location::current());

// Writes "warning: TEXT" as one line on standard error, in one write, so
// no other thread's output lands inside it. When standard error is the
// journal the line carries the warning priority.
void report_warning(std::string_view text);

// Identity of the calling thread, as reports name it. The process's first
// thread is "main"; threads started through spawn_thread set their own.
void set_thread_identity(ThreadRole role, std::string_view name);
ThreadRole current_thread_role();
// "main", the thread's own name, or "<unnamed>". Safe in a signal handler.
const char* current_thread_name();

// Run by a fatal error on the main thread before the process exits; the
// task runtime registers its shutdown here while it exists.
void set_main_fatal_hook(std::function<void()> hook);

// Name of the environment setting that adds a backtrace to every report.
inline constexpr std::string_view BACKTRACE_ENV = "TARN_BACKTRACE";

}  // namespace tarn
