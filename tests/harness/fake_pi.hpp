// A stand-in Raspberry Pi 4 (or 5) for the real binary: the tarn_fault
// preload library (fault/) redirects the board's identity files, its sysfs
// GPIO bus directory and its device files to a temporary directory and
// answers the GPIO chip ioctls, with a FIFO as the line's event
// descriptor. The program itself is unchanged; only its view of the
// machine is. Link tarn_fake_pi for it.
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

// The board and what of a register window its kernel makes.
struct FakeBoard {
  // A Pi 4 B (BCM2711: its header chip gpiochip0, its window /dev/gpiomem),
  // or a Pi 5 (BCM2712) as Raspberry Pi OS's 6.12.96 kernels number its
  // chips: the SoC's banks gpiochip11-14, the RP1's header chip gpiochip15,
  // no gpiochip0; its window /dev/gpiomem0.
  enum class Soc { Bcm2711, Bcm2712 } soc = Soc::Bcm2711;
  // The window node exists: a Raspberry Pi kernel. Debian's kernels make none.
  bool window = true;
  // /dev/mem exists (root's fallback on a Pi 1-4).
  bool mem = true;
};

class FakePi {
 public:
  explicit FakePi(FakeBoard board = {}) : board_(board) {
    char pattern[] = "/tmp/tarn_fake_pi_XXXXXX";
    dir_ = ::mkdtemp(pattern);
    if (board_.soc == FakeBoard::Soc::Bcm2712) {
      write("compatible", std::string("raspberrypi,5-model-b\0brcm,bcm2712\0", 35));
      for (int n = 11; n <= 14; ++n) sysfs_chip(n, "platform/axi/107d508500.gpio", "brcmstb-gpio");
      sysfs_chip(15, "platform/axi/1f000d0000.gpio", "pinctrl-rp1");
      header_ = "gpiochip15";
    } else {
      write("compatible", std::string("raspberrypi,4-model-b\0brcm,bcm2711\0", 35));
      sysfs_chip(0, "platform/soc/fe200000.gpio", "pinctrl-bcm2835");
      sysfs_chip(1, "platform/soc/soc:firmware/soc:firmware:gpio", "raspberrypi-exp-gpio");
      header_ = "gpiochip0";
    }
    write("gpiomem", std::string(4096, '\0'));
    write("gpiomem0", "");
    std::filesystem::resize_file(path("gpiomem0"), 0x30000);
    write(header_, "");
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

  // `label` is what the header chip reports; empty: the board's own.
  ChildOptions options(const std::string& rules, std::string label = "") const {
    bool pi5 = board_.soc == FakeBoard::Soc::Bcm2712;
    if (label.empty()) label = pi5 ? "pinctrl-rp1" : "pinctrl-bcm2711";
    std::string absent = path("absent");
    auto node = [&](bool exists, const std::string& name) { return exists ? path(name) : absent; };
    std::vector<std::pair<std::string, std::string>> redirects{
        {"/sys/firmware/devicetree/base/compatible", path("compatible")},
        {"/proc/device-tree/compatible", path("compatible")},
        {"/sys/firmware/devicetree/base/system/linux,revision", absent},
        {"/proc/device-tree/system/linux,revision", absent},
        {"/proc/cpuinfo", absent},
        {"/sys/bus/gpio/devices", path("sys/bus/gpio/devices")},
        {"/dev/gpiomem", node(board_.window && !pi5, "gpiomem")},
        {"/dev/gpiomem0", node(board_.window && pi5, "gpiomem0")},
        {"/dev/mem", node(board_.mem, "mem")},
        {"/dev/" + header_, path(header_)},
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

  // sysfs's view of chip N: /sys/bus/gpio/devices/gpiochipN links to the
  // chip's device below its controller's device, whose driver link names
  // the controller's driver.
  void sysfs_chip(int number, const std::string& parent, const std::string& driver) {
    std::string name = "gpiochip" + std::to_string(number);
    std::filesystem::create_directories(path("sys/devices/" + parent + "/" + name));
    std::filesystem::create_directories(path("sys/bus/gpio/devices"));
    std::filesystem::create_symlink("../../../devices/" + parent + "/" + name,
                                    path("sys/bus/gpio/devices/" + name));
    std::string link = path("sys/devices/" + parent + "/driver");
    if (!std::filesystem::is_symlink(link))
      std::filesystem::create_symlink("../../../bus/platform/drivers/" + driver, link);
  }

  FakeBoard board_;
  std::string dir_;
  std::string header_;
  int line_ = -1;
};

}  // namespace tarn::test
