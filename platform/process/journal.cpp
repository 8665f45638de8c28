#include "platform/process/journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace tarn {
namespace {

// A decimal number that uses all of [first, last).
std::optional<std::uint64_t> whole_number(const char* first, const char* last) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(first, last, value);
  if (first == last || error != std::errc{} || end != last) return std::nullopt;
  return value;
}

}  // namespace

std::optional<StreamIdentity> parse_journal_stream(const char* value) {
  if (value == nullptr) return std::nullopt;
  const char* end = value + std::strlen(value);
  const char* colon = std::strchr(value, ':');
  if (colon == nullptr) return std::nullopt;
  auto device = whole_number(value, colon);
  auto inode = whole_number(colon + 1, end);
  if (!device || !inode) return std::nullopt;
  return StreamIdentity{*device, *inode};
}

// A 32-bit build's fstat would fail with EOVERFLOW on an inode number past
// 32 bits, and the journal's stream may have one: the 32-bit toolchains
// build everything with 64-bit file offsets, which this holds them to.
static_assert(sizeof(ino_t) >= 8, "64-bit inode numbers: build with _FILE_OFFSET_BITS=64");

bool stderr_is_journal() {
  auto named = parse_journal_stream(std::getenv(JOURNAL_STREAM_ENV));
  if (!named) return false;
  struct stat actual {};
  if (::fstat(STDERR_FILENO, &actual) != 0) return false;
  return actual.st_dev == named->device && actual.st_ino == named->inode;
}

std::string prefix_lines(std::string_view text, std::string_view prefix) {
  std::string out;
  out.reserve(text.size() + prefix.size() * 4);
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::size_t take = end == std::string_view::npos ? text.size() : end + 1;
    out += prefix;
    out += text.substr(0, take);
    text.remove_prefix(take);
  }
  return out;
}

}  // namespace tarn
