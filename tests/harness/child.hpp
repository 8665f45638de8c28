#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarn::test {

// How long a test waits for anything by default: far past what a run takes
// under a sanitizer on a loaded machine, as a wait that passes costs nothing.
inline constexpr std::chrono::milliseconds WAIT = std::chrono::seconds(20);

// How the child's standard output is connected.
enum class Stdout {
  Pipe,        // read by the test (Child::out)
  Closed,      // no descriptor 1 at all
  DevFull,     // every write fails with ENOSPC
  File,        // ChildOptions::out_path, truncated
  ReaderGone,  // a pipe whose read end is closed: every write fails with EPIPE
};

struct ChildOptions {
  std::vector<std::string> args{};       // after the program name
  std::vector<std::string> env{};        // extra NAME=VALUE entries
  std::vector<std::string> unset_env{};  // names removed from the environment
  Stdout out = Stdout::Pipe;
  std::string out_path{};               // for Stdout::File
  std::vector<int> ignored_signals{};   // set to SIG_IGN before exec
  std::optional<std::string> argv0{};   // program name override (without a wrapper)
  std::function<void()> before_exec{};  // runs in the child after fork
  // A command the program runs under (valgrind, strace): its first word is
  // the path executed, and the program's path and arguments follow the rest.
  std::vector<std::string> wrapper{};
};

// The built program as a subprocess whose stdout and stderr are collected
// by a reader thread, so tests can wait for a line without polling. The
// program inherits descriptors 0, 1 and 2 and nothing else, whatever the
// test process holds open (1 is missing with Stdout::Closed); stdin is
// /dev/null. With a wrapper, the process is the wrapper's.
class Child {
 public:
  static std::string binary();

  explicit Child(ChildOptions options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int signo);

  // Waits until stdout contains `text` (true), or the child's streams close
  // or the timeout passes (false).
  bool wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout = WAIT);
  // The same for stderr.
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout = WAIT);
  // Waits until `done(stdout so far)` holds (true), or the streams close or
  // the timeout passes (false).
  bool wait_for_stdout_until(const std::function<bool(const std::string&)>& done,
                             std::chrono::milliseconds timeout = WAIT);
  // Waits until the process has a thread called `name` (true), or its
  // streams close or the timeout passes (false). Threads name themselves as
  // they start, which nothing announces: this one looks, every few ms. The
  // program's "ctrl-c" thread is the sign that its stop signals are caught,
  // for runs whose output cannot be read.
  bool wait_for_thread(const std::string& name, std::chrono::milliseconds timeout = WAIT);

  // Waits for the process to end and for its output to be read; nullopt on
  // timeout (the child is then killed).
  struct Exit {
    bool signalled = false;
    int code = -1;  // exit status, or the signal number when signalled
  };
  std::optional<Exit> wait(std::chrono::milliseconds timeout = WAIT);

  std::string out() const;
  std::string err() const;

 private:
  void read_loop(int out_fd, int err_fd);

  pid_t pid_ = -1;
  std::optional<Exit> exit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool streams_done_ = false;
  std::thread reader_;
};

// Runs the program to its end with the given options.
struct Result {
  Child::Exit exit;
  std::string out, err;
};
Result run(ChildOptions options, std::chrono::milliseconds timeout = WAIT);

// Keeps the calling process (a child about to exec the program) on one of
// its CPUs, so the program builds one runtime worker and creates its
// threads in a known order.
void pin_to_one_cpu();

// The full path of `name` as found on PATH, for a wrapper; nullopt if it is
// not installed.
std::optional<std::string> find_program(const std::string& name);

// Whether this machine is a Raspberry Pi, where a run of the client role
// really finds its GPIO devices.
bool on_raspberry_pi();

// Splits output into lines, keeping empty ones, dropping the final newline.
std::vector<std::string> lines(const std::string& text);

// Names for the escapes the program writes, so expectations read.
inline const std::string ESC = "\x1b";
inline const std::string INFO_TAG = ESC + "[34m[INFO]" + ESC + "[0m";
inline const std::string BANNER = ESC + "[1m" + ESC + "[34mtarn" + ESC + "[0m started";
inline const std::string STARTING = ESC + "[3m" + ESC + "[90mtarn:" + ESC + "[0m Starting task";
inline const std::string STOPPED = ESC + "[3m" + ESC + "[90mtarn:" + ESC + "[0m task stopped";
inline const std::string FINAL = "🚩 program terminated";
inline const std::string USAGE_LINE = "No arguments given, possible choices: [ client | server ]";

// A log line is "YYYY-MM-DD, HH:MM:SS.mmm " + INFO_TAG + " " + message.
bool is_info_line(const std::string& line, const std::string& message);

}  // namespace tarn::test
