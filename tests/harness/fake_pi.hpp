// A stand-in Raspberry Pi 4 for the real binary: the tarn_fault preload
// library (fault/) redirects the board's identity files and device files to a
// temporary directory and answers the GPIO chip ioctls, with a FIFO as the
// line's event descriptor. The program itself is unchanged; only its view
// of the machine is. Link tarn_fake_pi for it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/harness/child.hpp"

namespace tarn::test {

class FakePi {
 public:
  FakePi() {
    char pattern[] = "/tmp/tarn_fake_pi_XXXXXX";
    dir_ = ::mkdtemp(pattern);
    write("compatible", std::string("raspberrypi,4-model-b\0brcm,bcm2711\0", 35));
    write("gpiomem", std::string(4096, '\0'));
    write("gpiochip0", "");
    // The /dev/mem fallback maps the GPIO block at its physical address:
    // a sparse file reaching that far. Never the real /dev/mem.
    write("mem", "");
    std::filesystem::resize_file(path("mem"), 0xFE201000);
    ::mkfifo(path("line").c_str(), 0600);
    // Kept open both ways, so presses can be written before the program
    // has opened its end, and nothing blocks.
    line_ = ::open(path("line").c_str(), O_RDWR | O_CLOEXEC);
  }
  ~FakePi() {
    if (line_ >= 0) ::close(line_);
    std::filesystem::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string report() const { return path("report"); }

  ChildOptions options(const std::string& rules,
                       const std::string& label = "pinctrl-bcm2711") const {
    std::string absent = path("absent");
    std::vector<std::pair<std::string, std::string>> redirects{
        {"/sys/firmware/devicetree/base/compatible", path("compatible")},
        {"/proc/device-tree/compatible", path("compatible")},
        {"/sys/firmware/devicetree/base/system/linux,revision", absent},
        {"/proc/device-tree/system/linux,revision", absent},
        {"/proc/cpuinfo", absent},
        {"/dev/gpiomem", path("gpiomem")},
        {"/dev/mem", path("mem")},
        {"/dev/gpiomem0", absent},
        {"/dev/gpiochip0", path("gpiochip0")},
        {"/dev/gpiochip1", absent},
    };
    std::string redirect;
    for (auto& [from, to] : redirects) redirect += from + "=" + to + ";";
    ChildOptions options{.args = {"client"}};
    options.env = {"LD_PRELOAD=" TARN_FAULT_LIBRARY,  "TARN_FAULT=" + rules,
                   "TARN_FAULT_REDIRECT=" + redirect, "TARN_FAULT_GPIOLINE=" + path("line"),
                   "TARN_FAULT_CHIP_LABEL=" + label,  "TARN_FAULT_REPORT=" + report()};
    // One runtime worker: the button thread is the third thread created.
    options.before_exec = pin_to_one_cpu;
    return options;
  }

  // `count` falling edges: one 48-byte event record each on the line
  // descriptor, written at once so they queue up.
  void press(std::size_t count = 1) const {
    std::vector<char> events(48 * count, '\0');
    ASSERT_EQ(::write(line_, events.data(), events.size()), static_cast<ssize_t>(events.size()));
  }

  bool window_cleared() const {
    std::ifstream in(path("gpiomem"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.size() == 4096 && bytes.find_first_not_of('\0') == std::string::npos;
  }

  std::string read_report() const {
    std::ifstream in(report());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream out(path(name), std::ios::binary);
    out << bytes;
  }

  std::string dir_;
  int line_ = -1;
};

}  // namespace tarn::test
