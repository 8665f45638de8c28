/*
 * Works out which SoC family the machine has from a few files below a System's root.
 * identify_board asks the device tree's compatible list first and stops there if it names some
 * other board, then checks the answer against the tree's revision code, and turns to cpuinfo when
 * neither gives a family. A source that can't be read counts as silent, not as an error. The
 * parsers work on bytes already in memory, so they can be called without any files.
 */
#include "platform/gpio/identify.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace tarn {
namespace {

std::optional<std::string> read_file(const std::string& path) {
  auto opened = open_path(path, O_RDONLY | O_CLOEXEC);
  if (!opened) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(opened->get(), buffer, sizeof buffer);
    // A read that a signal cut short has delivered nothing, so trying again neither loses nor
    // repeats bytes.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

std::optional<SocFamily> soc_entry(std::string_view entry) {
  if (entry == "brcm,bcm2835") return SocFamily::Bcm2835;
  if (entry == "brcm,bcm2836") return SocFamily::Bcm2836;
  if (entry == "brcm,bcm2837") return SocFamily::Bcm2837;
  // Pi 4 device trees from before late 2019 named the SoC bcm2838.
  if (entry == "brcm,bcm2711" || entry == "brcm,bcm2838") return SocFamily::Bcm2711;
  if (entry == "brcm,bcm2712") return SocFamily::Bcm2712;
  return std::nullopt;
}

// BCM2836 and BCM2837 share one GPIO block at one address, and a Pi 2B
// v1.2 (a BCM2837) has been booted with BCM2836 device trees; any other
// mismatch between two reports means one of them is not what it claims.
bool same_gpio_block(SocFamily a, SocFamily b) {
  // Folding 2836 into 2837 keeps the comparison symmetric: 2836 against 2837 compares equal either
  // way round, while 2711 against 2712 does not.
  auto group = [](SocFamily f) { return f == SocFamily::Bcm2836 ? SocFamily::Bcm2837 : f; };
  return group(a) == group(b);
}

std::optional<SocFamily> dt_revision_family(const System& system) {
  for (const char* base : {"/sys/firmware/devicetree/base", "/proc/device-tree"}) {
    auto bytes = read_file(system.path(std::string(base) + "/system/linux,revision"));
    // A missing or wrongly sized cell moves on to the other base path. A four-byte one ends the
    // search, even if its code decodes to no family.
    if (!bytes || bytes->size() != 4) continue;
    std::uint32_t code = 0;
    // The unsigned char keeps bytes from 0x80 up from sign-extending over the higher bits: 00 a0
    // 20 d3 becomes 0xa020d3.
    for (unsigned char byte : *bytes) code = code << 8 | byte;  // big-endian cell
    return family_from_revision(code);
  }
  return std::nullopt;
}

std::optional<std::string> dt_compatible(const System& system) {
  for (const char* base : {"/sys/firmware/devicetree/base", "/proc/device-tree"}) {
    if (auto list = read_file(system.path(std::string(base) + "/compatible"))) return list;
  }
  return std::nullopt;
}

}  // namespace

Compatible parse_compatible(std::string_view list) {
  Compatible found;
  while (!list.empty()) {
    std::size_t end = list.find('\0');
    // With no NUL left, end is npos and substr takes the rest, so an unterminated last entry still
    // counts.
    std::string_view entry = list.substr(0, end);
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
    if (entry.starts_with("raspberrypi,")) found.raspberry_pi = true;
    if (auto soc = soc_entry(entry)) found.soc = soc;  // the SoC is the last entry
  }
  return found;
}

std::optional<SocFamily> family_from_revision(std::uint32_t code) {
  if (code & (1u << 23)) {
    // For 0xa020d3, shifting by 12 gives 0xa02 and the mask leaves 2, a BCM2837.
    switch ((code >> 12) & 0xF) {
      case 0: return SocFamily::Bcm2835;
      case 1: return SocFamily::Bcm2836;
      case 2: return SocFamily::Bcm2837;
      case 3: return SocFamily::Bcm2711;
      case 4: return SocFamily::Bcm2712;
      default: return std::nullopt;
    }
  }
  // Dropping the upper half lets 0x100000e pass as 0x000e.
  std::uint32_t old_style = code & 0xFFFF;
  if (old_style >= 0x0002 && old_style <= 0x0015) return SocFamily::Bcm2835;
  return std::nullopt;
}

std::optional<std::uint32_t> cpuinfo_revision(std::string_view cpuinfo) {
  while (!cpuinfo.empty()) {
    std::size_t end = cpuinfo.find('\n');
    std::string_view line = cpuinfo.substr(0, end);
    cpuinfo.remove_prefix(end == std::string_view::npos ? cpuinfo.size() : end + 1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || trim(line.substr(0, colon)) != "Revision") continue;
    std::string_view value = trim(line.substr(colon + 1));
    std::uint32_t code = 0;
    auto [rest, error] = std::from_chars(value.data(), value.data() + value.size(), code, 16);
    // from_chars stops quietly at the first character that isn't a hex digit, so the whole value
    // must have been consumed: "12zz" would otherwise pass as 0x12. More than 32 bits comes back
    // as an error.
    if (error != std::errc() || rest != value.data() + value.size() || value.empty())
      return std::nullopt;
    return code;
  }
  return std::nullopt;
}

std::optional<SocFamily> identify_board(const System& system) {
  std::optional<SocFamily> dt_soc;
  if (auto list = dt_compatible(system)) {
    Compatible compatible = parse_compatible(*list);
    // A device tree that names neither a Pi nor a Pi SoC belongs to some
    // other board; its cpuinfo must not talk us into poking its memory.
    if (!compatible.soc && !compatible.raspberry_pi) return std::nullopt;
    dt_soc = compatible.soc;
  }
  std::optional<SocFamily> revision = dt_revision_family(system);
  if (dt_soc) {
    if (revision && !same_gpio_block(*dt_soc, *revision)) return std::nullopt;
    // The compatible entry wins over a revision from the same group, so a BCM2836 tree with code
    // 0xa22042 is reported as Bcm2836.
    return dt_soc;
  }
  if (revision) return revision;
  if (auto cpuinfo = read_file(system.path("/proc/cpuinfo"))) {
    if (auto code = cpuinfo_revision(*cpuinfo)) return family_from_revision(*code);
  }
  return std::nullopt;
}

}  // namespace tarn
