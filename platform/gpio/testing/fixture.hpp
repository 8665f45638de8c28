#pragma once

// Test helpers: a temporary directory laid out like the pieces of a root
// file system the GPIO layer reads, and a System over it.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/gpio/registers.hpp"
#include "platform/gpio/system.hpp"

namespace tarn::testing {

class TempTree {
 public:
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarn_gpio_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~TempTree() { std::filesystem::remove_all(root_); }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  // `absolute` ("/dev/gpiomem") inside the tree.
  std::string path(std::string_view absolute) const { return root_ + std::string(absolute); }

  void write(std::string_view absolute, std::string_view content) const {
    std::filesystem::create_directories(std::filesystem::path(path(absolute)).parent_path());
    std::ofstream(path(absolute), std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  // A symbolic link at `absolute` holding `target`, as sysfs has them.
  void link(std::string_view absolute, const std::string& target) const {
    std::filesystem::create_directories(std::filesystem::path(path(absolute)).parent_path());
    std::filesystem::create_symlink(target, path(absolute));
  }

  // A zero-filled (sparse) file standing in for a register window.
  void make_window(std::string_view absolute, std::uint64_t size) const {
    write(absolute, "");
    std::filesystem::resize_file(path(absolute), size);
  }

  void put_word(std::string_view absolute, std::uint64_t offset, std::uint32_t value) const {
    int fd = ::open(path(absolute).c_str(), O_WRONLY | O_CLOEXEC);
    bool ok =
        fd >= 0 && ::pwrite(fd, &value, sizeof value, static_cast<off_t>(offset)) == sizeof value;
    if (fd >= 0) ::close(fd);
    if (!ok) throw std::runtime_error("put_word failed");
  }

  std::uint32_t word(std::string_view absolute, std::uint64_t offset) const {
    std::uint32_t value = 0;
    int fd = ::open(path(absolute).c_str(), O_RDONLY | O_CLOEXEC);
    bool ok =
        fd >= 0 && ::pread(fd, &value, sizeof value, static_cast<off_t>(offset)) == sizeof value;
    if (fd >= 0) ::close(fd);
    if (!ok) throw std::runtime_error("word failed");
    return value;
  }

 private:
  std::string root_;
};

// GPIO chip `number` as sysfs shows it: /sys/bus/gpio/devices/gpiochipN
// links to the chip's device below the device of its controller, `parent`
// (a path below /sys/devices), whose `driver` link names `driver` (no link
// when it is empty). Chips of one controller share its device.
inline void sysfs_chip(const TempTree& tree, unsigned number, const std::string& parent,
                       const std::string& driver) {
  std::string name = "gpiochip" + std::to_string(number);
  std::filesystem::create_directories(tree.path("/sys/devices/" + parent + "/" + name));
  tree.link("/sys/bus/gpio/devices/" + name, "../../../devices/" + parent + "/" + name);
  std::string driver_link = "/sys/devices/" + parent + "/driver";
  std::error_code error;
  if (!driver.empty() && !std::filesystem::is_symlink(tree.path(driver_link), error))
    tree.link(driver_link, "../../../bus/platform/drivers/" + driver);
}

// A fixture chip node is a plain file holding its label.
inline std::expected<std::string, SystemError> label_from_file(int fd) {
  char label[32] = {};
  ssize_t n = ::pread(fd, label, sizeof label, 0);
  if (n < 0) return std::unexpected(last_system_error());
  return std::string(label, static_cast<std::size_t>(n));
}

// Opens through the tree, recording every path and refusing the `refused`
// ones with EACCES (the tests run as root, whom file modes do not stop);
// `failing` ones fail with their error number (ENODEV: a node whose driver
// is not there).
struct OpenLog {
  std::vector<std::string> opened;
  std::set<std::string> refused;
  std::map<std::string, int> failing;
};

inline System fixture_system(const TempTree& tree,
                             std::shared_ptr<OpenLog> log = std::make_shared<OpenLog>()) {
  System system;
  system.root = tree.root();
  system.open_file = [log](const std::string& path, int flags) -> std::expected<Fd, SystemError> {
    log->opened.push_back(path);
    if (log->refused.contains(path)) return std::unexpected(SystemError{EACCES});
    if (auto failing = log->failing.find(path); failing != log->failing.end())
      return std::unexpected(SystemError{failing->second});
    return open_path(path, flags);
  };
  system.chip_label = label_from_file;
  system.request_line = [](int, gpio_v2_line_request&) -> std::expected<Fd, SystemError> {
    return std::unexpected(SystemError{EBUSY});
  };
  system.line_info = [](int, unsigned) -> std::expected<LineInfo, SystemError> {
    return LineInfo{};
  };
  system.configure_line = [](int, gpio_v2_line_config&) -> std::expected<void, SystemError> {
    return {};
  };
  system.register_bus = [](std::unique_ptr<RegisterBus> window) { return window; };
  return system;
}

// Descriptors and mappings of this process that point into `root`.
inline std::vector<std::string> references_into(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().starts_with(root)) found.push_back("fd " + target.string());
  }
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(root) != std::string::npos) found.push_back("map " + line);
  }
  return found;
}

// Counts calls from another thread; waits are bounded but generous, so a
// slow machine never fails a test.
class Counter {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool wait_for(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

}  // namespace tarn::testing
