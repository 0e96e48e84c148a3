// `pelcor scan`: finds which of COM1 to COM4 has a device and at which speed,
// for when the speed a device runs at has been lost (an earlier `pelcor
// baud`, another program). It pings at each of the device's speeds and
// changes only the PC side, so a device it finds stays at its speed. A port
// that another program holds open (a shell's terminal, a program on the
// port) is skipped unless --force: the pings would be that program's input.
#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <string>

#include "pelcor.h"
#include "tools/base/command_line.h"
#include "tools/base/console.h"
#include "tools/device/device_values.h"
#include "tools/device/result_text.h"
#include "tools/ports/port_hints.h"
#include "tools/ports/port_holders.h"
#include "tools/subcommands.h"

namespace pelcor::cli {

namespace {

using ScanOrder = std::array<std::int32_t, std::size(kDeviceSpeeds)>;

// The device's speeds in the order they are tried: the speed every port
// opens at first, then the faster ones upwards (devices are usually moved
// up), then the slower ones downwards.
constexpr ScanOrder MakeScanOrder() {
  ScanOrder upwards{};
  std::copy(std::begin(kDeviceSpeeds), std::end(kDeviceSpeeds),
            upwards.begin());
  std::sort(upwards.begin(), upwards.end());
  ScanOrder order{};
  std::size_t n = 0;
  order[n++] = kOpeningSpeed;
  for (const std::int32_t speed : upwards) {
    if (speed > kOpeningSpeed) order[n++] = speed;
  }
  for (auto s = upwards.rbegin(); s != upwards.rend(); ++s) {
    if (*s < kOpeningSpeed) order[n++] = *s;
  }
  return order;
}
constexpr ScanOrder kScanOrder = MakeScanOrder();
static_assert(std::is_permutation(kScanOrder.begin(), kScanOrder.end(),
                                  std::begin(kDeviceSpeeds)),
              "the scan tries each of the device's speeds once");

enum class Outcome { kAnswered, kSilent, kNotOpened, kHeld };

}  // namespace

// A raw TCP bridge's line keeps its one speed, so only that is tried there.
std::int32_t FindDeviceSpeed(int port) {
  std::int32_t pc_side = kOpeningSpeed;
  for (const std::int32_t speed : kScanOrder) {
    if (speed != kOpeningSpeed && IsRawBridge(port)) break;
    if (speed != pc_side) {
      ChangeLocalBaudRate(port, speed);
      pc_side = speed;
    }
    if (Ping(port) == 1) return speed;
  }
  return 0;
}

namespace {

Outcome ScanPort(int port, bool force) {
  const std::string com = ComName(port);
  if (!force) {
    if (const std::string held = OtherHolders(port); !held.empty()) {
      std::printf(
          "%s: skipped: %s, another program's terminal or port, which the "
          "pings would write into (--force scans it too)\n",
          com.c_str(), held.c_str());
      return Outcome::kHeld;
    }
  }
  const std::int32_t opened = InitComm(port);
  if (opened != 0) {
    const std::string why =
        opened == 1 ? com + ": would not open: " + WhyNotOpened(port)
                    : com + ": " + ExplainInitComm(port, opened);
    std::printf("%s\n", why.c_str());
    if (opened == 8) CloseComm(port);
    return Outcome::kNotOpened;
  }
  const std::int32_t speed = FindDeviceSpeed(port);
  CloseComm(port);
  if (speed == 0 && IsRawBridge(port)) {
    std::printf(
        "%s: no answer at %d bit/s, the one speed that a raw TCP bridge "
        "(%s) carries\n",
        com.c_str(), static_cast<int>(kOpeningSpeed), PortPlace(port).c_str());
    return Outcome::kSilent;
  }
  if (speed == 0) {
    std::printf("%s: no answer at any of the eight speeds\n", com.c_str());
    return Outcome::kSilent;
  }
  std::string options;
  if (port != 1) options += " --port " + std::to_string(port);
  if (speed != kOpeningSpeed) options += " --speed " + std::to_string(speed);
  std::printf("%s: a device answers at %d bit/s (%s)\n", com.c_str(),
              static_cast<int>(speed),
              options.empty() ? "later commands need neither --port nor --speed"
                              : ("give later commands" + options).c_str());
  return Outcome::kAnswered;
}

}  // namespace

int ScanPorts(int only_port, bool force) {
  int answered = 0, silent = 0, held = 0, scanned = 0;
  for (int port = 1; port <= 4; ++port) {
    if (only_port != 0 && port != only_port) continue;
    ++scanned;
    switch (ScanPort(port, force)) {
      case Outcome::kAnswered:
        ++answered;
        break;
      case Outcome::kSilent:
        ++silent;
        break;
      case Outcome::kHeld:
        ++held;
        break;
      case Outcome::kNotOpened:
        break;
    }
    std::fflush(stdout);
  }
  const int unopened = scanned - answered - silent - held;
  std::printf(
      "scanned %d port%s: %d with a device, %d silent, %d would not open%s\n",
      scanned, scanned == 1 ? "" : "s", answered, silent, unopened,
      held == 0 ? "" : Fmt(", %d skipped as another program's", held).c_str());
  if (answered > 0) return kExitOk;
  return silent > 0 ? kExitDevice : kExitPort;
}

void AddScanCommand(CLI::App& app, int& exit_code) {
  static int port = 0;
  static bool force = false;
  CLI::App* scan = app.add_subcommand(
      "scan",
      "look for a device on COM1 to COM4 at each of its eight speeds (Ping)");
  scan->footer(
      "On each port it sends a ping byte (0x41) at " + SpeedList(kScanOrder) +
      " bit/s in turn, and stops at the first speed that answers. It changes "
      "the PC side only, so a device it finds stays at its speed. A device "
      "that runs at another speed than the one tried reads the ping as "
      "garbled bytes, which it may take for other commands: scan only ports "
      "where that does no harm. A port that another program holds open (a "
      "shell's terminal, a program on the port) is skipped, and said so, "
      "unless --force.\nExit status: 0 a device answered on some port, 1 "
      "none answered, 2 a bad command line, 3 no port would open or was "
      "skipped.");
  scan->add_option("-p,--port", port, "scan only this port, 1 to 4")
      ->check(CLI::Range(1, 4));
  scan->add_flag("--force", force,
                 "scan the ports that another program holds open too, whose "
                 "input the pings then become");
  scan->callback([&exit_code] { exit_code = ScanPorts(port, force); });
}

}  // namespace pelcor::cli
