// What the library's results that are not plain values tell a person: why
// InitComm failed and what to check, and why PassedCompare gave an error
// code.
#ifndef PELCOR_TOOLS_DEVICE_RESULT_TEXT_H
#define PELCOR_TOOLS_DEVICE_RESULT_TEXT_H

#include <cstdint>
#include <string>

namespace pelcor::cli {

// The settings that InitComm gives a port: "9600 bit/s, 8 data bits, no
// parity, 1 stop bit".
std::string OpeningSettings();
// What InitComm's result tells: which step failed and what to check. Empty
// for 0.
std::string ExplainInitComm(int port, std::int32_t result);
// What a PassedCompare result other than 0 and 1 (an operating-system error
// code) tells.
std::string ExplainModemStatusError(int port, std::int32_t code);

}  // namespace pelcor::cli

#endif
