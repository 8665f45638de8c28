#pragma once

// Every text the program itself writes, in one place so tests can check
// them byte for byte.
namespace tarn {

inline constexpr const char* BANNER = "<b><blue>tarn</> started";
inline constexpr const char* FINAL_LINE = "🚩 program terminated";
inline constexpr const char* WORKER_LABEL = "<i><bright-black>tarn:</>";
inline constexpr const char* BUTTON_PRESS = "button press!";
inline constexpr const char* BUTTON_PRESS_IGNORED = "button press ignored!";
// The STATUS= line `systemctl status` shows once the service is ready.
inline constexpr const char* CLIENT_STATUS = "client role, watching GPIO 4";
// When it is not watched, the status says why: held by another consumer
// (named, when the kernel names it), or the failure's diagnostic.
inline constexpr const char* CLIENT_NOT_WATCHING = "client role, not watching GPIO 4: ";
inline constexpr const char* HELD_BY = "in use by ";
inline constexpr const char* HELD_BY_UNNAMED = "in use by another driver or program";
inline constexpr const char* SERVER_STATUS = "server role";
inline constexpr const char* USAGE =
    "No arguments given, possible choices: [ client | server ]\n\n";

inline constexpr const char* PRINT_FAILED = "failed printing to stdout";
inline constexpr const char* HANDLER_FAILED = "Error setting Ctrl-C handler";
inline constexpr const char* GPIO_SETUP_FAILED = "GPIO setup problem";
inline constexpr const char* PIN_GET_FAILED = "TEST PIN get problem";
// The notice on standard error, once, after the button's set-up, where the
// kernel makes no register window and so sets the pull itself: which
// window is missing and why (each as "PATH " and one of the states below,
// /dev/mem after /dev/gpiomem), then what differs from the register path.
// For example: "no GPIO register window (/dev/gpiomem does not exist,
// /dev/mem is refused): GPIO 4 is pulled up through the kernel, and its
// earlier function is not restored at the stop".
inline constexpr const char* NO_WINDOW = "no GPIO register window (";
inline constexpr const char* NO_WINDOW_SEPARATOR = ", ";
inline constexpr const char* NO_WINDOW_CONSEQUENCE =
    "): GPIO 4 is pulled up through the kernel, and its earlier function is not restored at the "
    "stop";
inline constexpr const char* DOES_NOT_EXIST = "does not exist";  // ENOENT
inline constexpr const char* HAS_NO_DRIVER = "has no driver";    // ENODEV, ENXIO
inline constexpr const char* IS_REFUSED = "is refused";          // EACCES, EPERM
// The start of every notice line, as "warning: " starts the warning.
inline constexpr const char* NOTICE = "notice: ";
// The start of the warning when NOTIFY_SOCKET is set but unusable; the
// reason follows.
inline constexpr const char* NOTIFY_UNUSABLE =
    "NOTIFY_SOCKET is set but cannot be used, so the service manager will not hear that this "
    "service is ready: ";

}  // namespace tarn
