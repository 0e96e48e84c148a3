// Port names and error words on Windows (port_hints.h), where COMn is the
// system's own port of that name.
#include <windows.h>

#include <cstdlib>

#include "base/line_facts.h"
#include "tools/ports/port_hints.h"

namespace pelcor::cli {

std::string PortPlace(int port) { return ComName(port); }

// The environment's name for the port; the registry's is not read here yet.
bool IsRawBridge(int port) {
  const char* path = std::getenv(("PELCOR_COM" + std::to_string(port)).c_str());
  return path != nullptr && std::string(path).rfind("tcp://", 0) == 0;
}

std::string WhyNotOpened(int port) {
  return "Check in Device Manager (Ports (COM & LPT)) that " + ComName(port) +
         " exists, and that no other program (a terminal program, another "
         "pelcor) has it open.";
}

std::string WhyNotSetUp(int port) {
  return "The driver of " + ComName(port) +
         " refused the line settings; is it a serial port that can run at " +
         std::to_string(PELCOR_OPENING_SPEED) + " bit/s?";
}

std::string OsErrorText(std::int32_t code) {
  char text[256] = {};
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  std::string words(text, n);
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' ||
                            words.back() == '.')) {
    words.pop_back();
  }
  return "error " + std::to_string(code) +
         (words.empty() ? "" : " (" + words + ")");
}

std::string NoModemStatusHint(int) { return ""; }

}  // namespace pelcor::cli
