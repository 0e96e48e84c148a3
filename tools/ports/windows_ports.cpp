// Port names and error words on Windows (port_hints.h), where COMn is the
// system's own port of that name unless a serial device server is named
// for it: in PELCOR_COMn, or in the registry value COMn under
// Software\Pelcor\Ports (the current user's, then the machine's), where
// Pelcor.DLL looks too.
#include <windows.h>

#include <cstdlib>

#include "base/line_facts.h"
#include "tools/ports/port_hints.h"

namespace pelcor::cli {

namespace {

constexpr char kPortsKey[] = "Software\\Pelcor\\Ports";

bool NamesServer(const std::string& path) {
  return path.rfind("rfc2217://", 0) == 0 || path.rfind("tcp://", 0) == 0;
}

std::string RegistryValue(HKEY root, const std::string& name) {
  char value[512] = {};
  DWORD size = sizeof value;
  if (RegGetValueA(root, kPortsKey, name.c_str(), RRF_RT_REG_SZ, nullptr, value,
                   &size) != ERROR_SUCCESS) {
    return "";
  }
  return value;
}

// The server named for COMn and where it was named; empty when none is.
struct Named {
  std::string server, where;
};
Named NamedServer(int port) {
  const std::string variable = "PELCOR_COM" + std::to_string(port);
  if (const char* path = std::getenv(variable.c_str()); path && *path) {
    return NamesServer(path) ? Named{path, "from " + variable} : Named{};
  }
  const std::string name = ComName(port);
  for (const auto& [root, text] :
       {std::pair{HKEY_CURRENT_USER, "HKEY_CURRENT_USER"},
        std::pair{HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"}}) {
    const std::string value = RegistryValue(root, name);
    if (NamesServer(value)) {
      return {value,
              std::string("from ") + text + "\\" + kPortsKey + "\\" + name};
    }
  }
  return {};
}

}  // namespace

std::string PortPlace(int port) {
  const Named named = NamedServer(port);
  return named.server.empty() ? ComName(port)
                              : named.server + " (" + named.where + ")";
}

bool IsRawBridge(int port) {
  return NamedServer(port).server.rfind("tcp://", 0) == 0;
}

std::string WhyNotOpened(int port) {
  if (!NamedServer(port).server.empty()) {
    return PortPlace(port) +
           ": the server could not be reached, or would not speak RFC 2217 "
           "(error as InitComm left it: see GetLastError). Check the address, "
           "that the server runs, and that its port speaks RFC 2217 (or name "
           "it tcp:// for a raw bridge).";
  }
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

// What Windows gives for a port whose adapter has gone (ERROR_ACCESS_DENIED,
// ERROR_GEN_FAILURE, ERROR_DEVICE_NOT_CONNECTED, ERROR_DEVICE_REMOVED, as
// the USB-serial drivers differ), and what the library gives once a serial
// device server's connection has ended (ERROR_BAD_COMMAND).
std::optional<HangUp> HungUp(int port, std::int32_t code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
      break;
    default:
      return std::nullopt;
  }
  const std::string server = NamedServer(port).server;
  if (!server.empty()) {
    return HangUp{"the connection to " + server + " ended",
                  "the server closed it, or the network dropped it"};
  }
  return HangUp{ComName(port) + " went away",
                "the adapter was unplugged, or its driver let go of it"};
}

std::string NoModemStatusHint(int port) {
  if (IsRawBridge(port)) {
    return PortPlace(port) +
           " is a raw TCP bridge, which carries no modem lines: a server that "
           "speaks RFC 2217 (rfc2217://) reports them.";
  }
  return "";
}

}  // namespace pelcor::cli
