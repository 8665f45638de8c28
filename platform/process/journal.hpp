#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

// The stream systemd connects to a service's standard error when it goes to
// the journal: JOURNAL_STREAM holds its device and inode as "DEV:INODE".
// 64 bits wide whatever the build's dev_t and ino_t.
struct StreamIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

inline constexpr const char* JOURNAL_STREAM_ENV = "JOURNAL_STREAM";

// "DEV:INODE" in decimal, nothing else; nullopt for anything malformed.
std::optional<StreamIdentity> parse_journal_stream(const char* value);

// Whether descriptor 2 is the stream JOURNAL_STREAM names. The variable is
// inherited by whatever a service starts, so it only counts when it names
// the descriptor itself. One fstat(2), no allocation: safe in a signal
// handler.
bool stderr_is_journal();

// Priority prefix that files a line in the journal as an error
// (LOG_ERR); the journal strips it from the stored message.
inline constexpr std::string_view JOURNAL_ERROR_PREFIX = "<3>";
// The same for a warning (LOG_WARNING).
inline constexpr std::string_view JOURNAL_WARNING_PREFIX = "<4>";

// `text` with `prefix` put before each of its lines.
std::string prefix_lines(std::string_view text, std::string_view prefix);

}  // namespace tarn
