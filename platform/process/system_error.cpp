#include "platform/process/system_error.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace tarn {
namespace {

// A coarse class of the error, so a reader sees at once whether it was a
// missing file, a refusal or a lack of resources.
std::string_view kind_of(int code) {
  switch (code) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case EAGAIN: return "WouldBlock";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    case EBUSY: return "ResourceBusy";
    case ENOMEM: return "OutOfMemory";
    case EMFILE:
    case ENFILE: return "TooManyOpenFiles";
    case ENOSPC: return "StorageFull";
    case EPIPE: return "BrokenPipe";
    case ENODEV:
    case ENXIO: return "NoDevice";
    case ENOTTY: return "Unsupported";
    case EIO: return "HardwareFault";
    default: return "Other";
  }
}

}  // namespace

std::string SystemError::detail() const {
  const char* name = strerrorname_np(code);
  std::string text = name != nullptr ? name : "E?";
  text += ", os error ";
  text += std::to_string(code);
  text += ", ";
  text += kind_of(code);
  text += ": ";
  text += strerrordesc_np(code) != nullptr ? strerrordesc_np(code) : "Unknown error";
  return text;
}

SystemError last_system_error() { return SystemError{errno}; }

}  // namespace tarn
