// What the library's results tell a person (result_text.h).
#include "tools/device/result_text.h"

#include <cinttypes>
#include <cstdio>

#include "tools/device/device_values.h"
#include "tools/ports/port_hints.h"

namespace pelcor::cli {

std::string OpeningSettings() {
  return std::to_string(kOpeningSpeed) +
         " bit/s, 8 data bits, no parity, 1 stop bit";
}

// Result 1 adds why the port would not open, and 8 adds why its set-up failed. Other nonzero codes
// get only the call and the code. snprintf cuts head at 160 bytes.
std::string ExplainInitComm(int port, std::int32_t result) {
  char head[160];
  switch (result) {
    case 0:
      // Callers call this only for nonzero results; 0 still yields empty text.
      return "";
    case 1:
      std::snprintf(head, sizeof head, "InitComm(%d) = 1: %s would not open. ",
                    port, ComName(port).c_str());
      return head + WhyNotOpened(port);
    case 8:
      std::snprintf(head, sizeof head,
                    "InitComm(%d) = 8: %s opened, but its set-up failed "
                    "(%s). ",
                    port, ComName(port).c_str(), OpeningSettings().c_str());
      return head + WhyNotSetUp(port);
    default:
      std::snprintf(head, sizeof head, "InitComm(%d) = %" PRId32 "", port,
                    result);
      return head;
  }
}

std::string ExplainModemStatusError(int port, std::int32_t code) {
  char head[200];
  std::snprintf(head, sizeof head,
                "PassedCompare(%d) = %" PRId32
                ": the modem status of %s cannot be read, %s; so the compare "
                "output on CTS cannot be watched there.",
                port, code, ComName(port).c_str(), OsErrorText(code).c_str());
  // The hint is appended after a space only when NoModemStatusHint returns one.
  const std::string hint = NoModemStatusHint(port);
  return hint.empty() ? head : std::string(head) + " " + hint;
}

}  // namespace pelcor::cli
