#pragma once

#include <string>

namespace tarn {

// A failed system call, kept as its error number so callers can compare it;
// `detail()` is the text shown to the operator.
struct SystemError {
  int code = 0;

  // "ENOENT, os error 2, NotFound: No such file or directory". The symbolic
  // name comes first because that is what people search for.
  std::string detail() const;

  friend bool operator==(const SystemError&, const SystemError&) = default;
};

// The error of the failed call that just returned, read from errno.
SystemError last_system_error();

}  // namespace tarn
