/*
 * Sorts a failed open into a refusal or an Io error, and renders an error with only the field its
 * kind uses.
 */
#include "platform/gpio/error.hpp"

#include <cerrno>

namespace tarn {

GpioError GpioError::open_failed(std::string path, SystemError error) {
  if (error.code == EACCES || error.code == EPERM) return permission_denied(std::move(path));
  // The path is dropped here: ENOENT keeps only its code.
  return io(error);
}

std::string GpioError::diagnostic() const {
  switch (kind) {
    case Kind::UnknownModel: return "UnknownModel";
    case Kind::PinUsed: return "PinUsed(" + std::to_string(line) + ")";
    case Kind::PinNotAvailable: return "PinNotAvailable(" + std::to_string(line) + ")";
    case Kind::PermissionDenied: return "PermissionDenied(\"" + path + "\")";
    case Kind::Io: return "Io(" + error.detail() + ")";
  }
  // Reached only if `kind` holds no named enumerator.
  return "Io(" + error.detail() + ")";
}

}  // namespace tarn
