/*
 * Checks which register window open_window hands back, and which error, by running it against a
 * temporary directory whose files stand in for the device nodes. Sparse files play /dev/gpiomem,
 * /dev/gpiomem0 and /dev/mem, the fixture's open function injects open errors and records the
 * paths tried, and a sealed memory file supplies a mapping that fails. Where a window is mapped,
 * some tests write through it and read the word back from the file, which shows both the node
 * chosen and the offset mapped. The last test runs a table of error combinations, each in its own
 * tree.
 */
#include "platform/gpio/window.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <variant>

#include "platform/gpio/testing/fixture.hpp"

namespace tarn {
namespace {

using testing::OpenLog;
using testing::TempTree;

// The log records a path before deciding to refuse it, so this tells whether an open was
// attempted, not whether it succeeded. `path` must be the full path below the tree's root, as
// open_window passes it.
bool opened(const OpenLog& log, const std::string& path) {
  return std::find(log.opened.begin(), log.opened.end(), path) != log.opened.end();
}

TEST(OpenWindow, GpiomemFirst) {
  TempTree tree;
  tree.make_window("/dev/gpiomem", 4096);
  // Long enough for the BCM2837 block, 0x3F200000 + 0x1000, so the fallback could be mapped too
  // and only the order of preference decides.
  tree.make_window("/dev/mem", 0x3F201000);
  auto opened = open_window(testing::fixture_system(tree), SocFamily::Bcm2837);
  ASSERT_TRUE(opened.has_value()) << opened.error().diagnostic();
  auto& window = std::get<MappedWindow>(*opened);
  EXPECT_EQ(window.size(), 4096u);
  // The mapping is shared, so the store shows up at once in a read of the file behind it.
  window.write(0x94, 0xABCD);
  EXPECT_EQ(tree.word("/dev/gpiomem", 0x94), 0xABCDu);
}

TEST(OpenWindow, FallsBackToDevMemAtTheSocsGpioBlock) {
  const std::pair<SocFamily, std::uint64_t> blocks[] = {{SocFamily::Bcm2835, 0x20200000},
                                                        {SocFamily::Bcm2837, 0x3F200000},
                                                        {SocFamily::Bcm2711, 0xFE200000}};
  for (auto [family, block] : blocks) {
    TempTree tree;
    // The file ends exactly where the window does, for instance at 0xFE201000 on BCM2711. A store
    // into a mapped page wholly past the end of a file raises SIGBUS instead of extending it.
    tree.make_window("/dev/mem", block + 4096);  // sparse
    auto opened = open_window(testing::fixture_system(tree), family);
    ASSERT_TRUE(opened.has_value()) << opened.error().diagnostic();
    std::get<MappedWindow>(*opened).write(0, 0x1234);
    EXPECT_EQ(tree.word("/dev/mem", block), 0x1234u);
  }
}

TEST(OpenWindow, RefusalNamesThePath) {
  TempTree tree;
  tree.make_window("/dev/gpiomem", 4096);
  auto log = std::make_shared<OpenLog>();
  // Both nodes are refused, so the expected path also shows that the /dev/gpiomem error wins over
  // the later one from /dev/mem.
  log->refused = {tree.path("/dev/gpiomem"), tree.path("/dev/mem")};
  auto window = open_window(testing::fixture_system(tree, log), SocFamily::Bcm2711);
  ASSERT_FALSE(window.has_value());
  EXPECT_EQ(window.error().diagnostic(), "PermissionDenied(\"" + tree.path("/dev/gpiomem") + "\")");
}

TEST(OpenWindow, Bcm2712MapsTheWholeRp1WindowWithoutFallback) {
  TempTree tree;
  // Present so that a fallback would have something to open; the log check below shows it was not
  // tried.
  tree.make_window("/dev/mem", 4096);
  auto log = std::make_shared<OpenLog>();
  auto missing = open_window(testing::fixture_system(tree, log), SocFamily::Bcm2712);
  ASSERT_TRUE(missing.has_value()) << missing.error().diagnostic();
  EXPECT_EQ(std::get<NoWindow>(*missing),
            (NoWindow{"/dev/gpiomem0", SystemError{ENOENT}, std::nullopt}));
  EXPECT_FALSE(opened(*log, tree.path("/dev/mem")));

  tree.make_window("/dev/gpiomem0", rp1::WINDOW_SIZE);
  auto mapped = open_window(testing::fixture_system(tree), SocFamily::Bcm2712);
  ASSERT_TRUE(mapped.has_value()) << mapped.error().diagnostic();
  auto& window = std::get<MappedWindow>(*mapped);
  EXPECT_EQ(window.size(), rp1::WINDOW_SIZE);
  window.write(rp1::pad_register(4), 0x48);
  EXPECT_EQ(tree.word("/dev/gpiomem0", 0x20014), 0x48u);
}

// A /dev/mem that opens but will not be mapped writable, as the kernel
// answers root where CONFIG_IO_STRICT_DEVMEM keeps a claimed block from
// it: EPERM from mmap. A write-sealed memfd answers a shared writable
// mapping the same way.
std::expected<Fd, SystemError> unmappable_mem() {
  Fd fd(::memfd_create("mem", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  // The checks stop at the first failing call, so errno is still that call's when it is read.
  if (!fd || ::ftruncate(fd.get(), 4096) != 0 || ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE) != 0)
    return std::unexpected(last_system_error());
  return fd;
}

// Where the kernel makes no window: no /dev/gpiomem node (or one without
// its driver) and /dev/mem refused or absent; on BCM2712 no /dev/gpiomem0.
// A window node that exists but is refused stays PermissionDenied, and
// root with /dev/mem keeps the register path.
TEST(OpenWindow, NoWindowOnlyWhereTheKernelMakesNone) {
  struct Row {
    std::string name;
    SocFamily family;
    int window_error;  // of /dev/gpiomem or /dev/gpiomem0; 0: it maps
    int mem_error;     // of /dev/mem's open; 0: it maps; -1: it opens, the mapping fails EPERM
    // What open_window gives: a NoWindow with these errors, else a window
    // (an empty `error`) or that diagnostic.
    std::optional<NoWindow> no_window;
    // "{root}" stands for the tree's directory, whose name is not known until the row runs.
    std::string error;
  };
  const Row rows[] = {
      {"Debian as a user: no node, /dev/mem refused", SocFamily::Bcm2837, ENOENT, EACCES,
       NoWindow{"/dev/gpiomem", SystemError{ENOENT}, SystemError{EACCES}}, ""},
      {"no node, /dev/mem refused by the device policy", SocFamily::Bcm2711, ENOENT, EPERM,
       NoWindow{"/dev/gpiomem", SystemError{ENOENT}, SystemError{EPERM}}, ""},
      {"no node, no /dev/mem", SocFamily::Bcm2835, ENOENT, ENOENT,
       NoWindow{"/dev/gpiomem", SystemError{ENOENT}, SystemError{ENOENT}}, ""},
      {"a node without its driver, /dev/mem refused", SocFamily::Bcm2836, ENODEV, EACCES,
       NoWindow{"/dev/gpiomem", SystemError{ENODEV}, SystemError{EACCES}}, ""},
      {"a node without its driver (ENXIO), /dev/mem without its", SocFamily::Bcm2837, ENXIO, ENXIO,
       NoWindow{"/dev/gpiomem", SystemError{ENXIO}, SystemError{ENXIO}}, ""},
      {"Debian as root: no node, /dev/mem will not map the claimed block", SocFamily::Bcm2711,
       ENOENT, -1, NoWindow{"/dev/gpiomem", SystemError{ENOENT}, SystemError{EPERM}}, ""},
      {"Debian as root: no node, /dev/mem maps", SocFamily::Bcm2711, ENOENT, 0, std::nullopt, ""},
      {"no node, /dev/mem fails otherwise", SocFamily::Bcm2837, ENOENT, EIO, std::nullopt,
       "Io(EIO, os error 5, HardwareFault: Input/output error)"},
      {"the node refused, no /dev/mem", SocFamily::Bcm2837, EACCES, ENOENT, std::nullopt,
       "PermissionDenied(\"{root}/dev/gpiomem\")"},
      {"the node refused, /dev/mem will not map", SocFamily::Bcm2837, EACCES, -1, std::nullopt,
       "PermissionDenied(\"{root}/dev/gpiomem\")"},
      {"Pi 5: no /dev/gpiomem0", SocFamily::Bcm2712, ENOENT, 0,
       NoWindow{"/dev/gpiomem0", SystemError{ENOENT}, std::nullopt}, ""},
      {"Pi 5: /dev/gpiomem0 without its driver", SocFamily::Bcm2712, ENODEV, 0,
       NoWindow{"/dev/gpiomem0", SystemError{ENODEV}, std::nullopt}, ""},
      {"Pi 5: /dev/gpiomem0 refused", SocFamily::Bcm2712, EACCES, 0, std::nullopt,
       "PermissionDenied(\"{root}/dev/gpiomem0\")"},
  };
  // One row: an ASSERT ends only its own row.
  auto check = [](const Row& row) {
    TempTree tree;
    std::string window = row.family == SocFamily::Bcm2712 ? "/dev/gpiomem0" : "/dev/gpiomem";
    // The files exist in every row, even for ENOENT: the errors come from the log's `failing` map.
    // The RP1 size is also ample for the 4 KiB window.
    tree.make_window(window, rp1::WINDOW_SIZE);
    // Reaches the end of the highest block, BCM2711's, so one size serves all the families.
    tree.make_window("/dev/mem", 0xFE201000);  // sparse
    auto log = std::make_shared<OpenLog>();
    if (row.window_error != 0) log->failing[tree.path(window)] = row.window_error;
    if (row.mem_error > 0) log->failing[tree.path("/dev/mem")] = row.mem_error;
    System system = testing::fixture_system(tree, log);
    if (row.mem_error < 0) {
      // `inner` copies the fixture's function before the assignment replaces it; without that copy
      // the wrapper would have nothing to pass other paths on to.
      system.open_file = [&tree, inner = system.open_file](const std::string& path, int flags) {
        if (path == tree.path("/dev/mem")) return unmappable_mem();
        return inner(path, flags);
      };
    }
    auto got = open_window(system, row.family);
    if (!row.error.empty()) {
      ASSERT_FALSE(got.has_value());
      std::string want = row.error;
      if (auto at = want.find("{root}"); at != std::string::npos) want.replace(at, 6, tree.root());
      EXPECT_EQ(got.error().diagnostic(), want);
      return;
    }
    ASSERT_TRUE(got.has_value()) << got.error().diagnostic();
    if (row.no_window) {
      ASSERT_TRUE(std::holds_alternative<NoWindow>(*got));
      EXPECT_EQ(std::get<NoWindow>(*got), *row.no_window);
      // Giving up must leave no descriptor or mapping behind. The root is unique to this row, so
      // nothing from another row can match.
      EXPECT_EQ(testing::references_into(tree.root()), std::vector<std::string>{});
    } else {
      EXPECT_TRUE(std::holds_alternative<MappedWindow>(*got));
    }
    if (row.family == SocFamily::Bcm2712) {
      EXPECT_FALSE(opened(*log, tree.path("/dev/mem")));
    }
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    check(row);
  }
}

}  // namespace
}  // namespace tarn
