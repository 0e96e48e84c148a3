// The pelcor command: what its parts share. Each group of subcommands has a
// file of its own and adds itself to the command line here. The device
// commands, scan and doctor work on any platform through the library's
// fourteen exports; the simulated device and the demo need pseudo-terminals
// and only POSIX builds compile them. Port hints and checks come per platform.
#ifndef PELCOR_TOOLS_CLI_H
#define PELCOR_TOOLS_CLI_H

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelcor::cli {

// Exit statuses, the same for every subcommand.
inline constexpr int kExitOk = 0;
inline constexpr int kExitDevice = 1;  // no answer, wrong answer, refused
inline constexpr int kExitUsage = 2;   // a bad command line
inline constexpr int kExitPort = 3;    // the port would not open or set up
inline constexpr int kExitInterrupted = 130;

inline constexpr const char* kMultipliers = "0, 1, 2 and 4";
inline constexpr const char* kSpeeds =
    "1200, 2400, 4800, 9600, 19200, 38400, 57600 and 115200";
inline constexpr std::int32_t kDeviceSpeeds[] = {1200,  2400,  4800,  9600,
                                                 19200, 38400, 57600, 115200};
inline constexpr std::int32_t kOpeningSpeed = 9600;

// A number as people type it: decimal, or hexadecimal after 0x, either with
// a leading minus. No octal: "010" is ten.
std::optional<std::int64_t> ParseNumber(std::string_view text);
// A CLI11 check that the text is such a number within [lo, hi].
CLI::Validator NumberIn(std::int64_t lo, std::int64_t hi);
// The same for a value of 32 bits, signed or not: -2147483648 to 0xFFFFFFFF,
// given to the library as the int32 with those bits.
CLI::Validator Int32Bits();
std::int32_t ToInt32Bits(const std::string& text);

std::string Com(int port);
bool IsDeviceSpeed(std::int64_t speed);

// What InitComm's result tells, for a person: which step failed and what to
// check. Empty for 0.
std::string ExplainInitComm(int port, std::int32_t result);
// What a PassedCompare result other than 0 and 1 (an operating-system error
// code) tells.
std::string ExplainModemStatusError(int port, std::int32_t code);

// --- Output, time and interrupts -------------------------------------------

// A result to standard output; a complaint to standard error, after what
// standard output holds so far.
void Say(const std::string& text);
void Complain(const std::string& text);
template <typename... Args>
std::string Fmt(const char* format, Args... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d);
double SecondsSince(Clock::time_point t0);
void SleepMs(double ms);

// Ctrl-C and termination end loops cleanly: after CatchInterrupts(),
// Interrupted() turns true at the first SIGINT or SIGTERM.
void CatchInterrupts();
bool Interrupted();

// --- A session with the device ----------------------------------------------

// What every device subcommand takes.
struct PortOptions {
  int port = 1;
  std::string speed = "9600";
  bool no_ping = false;
};
void AddPortOptions(CLI::App* sub, PortOptions& o, bool ping_check);

// Opens the port at the device's speed and checks that the device answers
// (unless --no-ping), runs `work`, closes the port; the exit status.
int OnDevice(const PortOptions& o, const std::function<int()>& work);
// What to check when the device did not answer a ping.
std::string NoAnswer(int port, std::int32_t speed);

// --- The groups of subcommands
// ------------------------------------------------

// ping, read, reset, preset, compare, multiplier, index, baud, setup,
// watch-compare.
void AddDeviceCommands(CLI::App& app, int& exit_code);
// `scan`: which port has a device, at which speed.
void AddScanCommand(CLI::App& app, int& exit_code);
// Scans COM1 to COM4, or only `only_port` when not 0, and prints what it
// finds; the exit status.
int ScanPorts(int only_port);
// `doctor`: why a port does not work, one check a line.
void AddDoctorCommand(CLI::App& app, int& exit_code);
// `sim` and `demo`, where the platform has pseudo-terminals.
void AddSimCommand(CLI::App& app, int& exit_code);
void AddDemoCommand(CLI::App& app, int& exit_code);

// `read --watch`: the count polled and shown live (and `watch-compare`,
// which takes the interval and the time limit alone).
struct WatchOptions {
  double interval_ms = 100;
  double for_s = 0;      // 0: until Ctrl-C
  std::string csv_path;  // --csv: a row per poll there as well
};
int WatchCount(const PortOptions& o, const WatchOptions& w);

// --- Per platform ---------------------------------------------------------

// Where the library finds COMn, e.g. "/dev/ttyS0" or "/dev/pts/3 (from
// PELCOR_COM1)".
std::string PortPlace(int port);
// Why COMn would not open, found out by trying it the same way; and why it
// opened but would not take the line settings.
std::string WhyNotOpened(int port);
std::string WhyNotSetUp(int port);
// The operating system's words for an error code that the library passed on.
std::string OsErrorText(std::int32_t code);
// A hint for a port that has no modem status (e.g. a pseudo-terminal); may be
// empty.
std::string NoModemStatusHint(int port);
// Whether standard output is a terminal, where live read-outs update in
// place.
bool StdoutIsTerminal();

}  // namespace pelcor::cli

#endif
