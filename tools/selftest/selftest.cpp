// `pelcor selftest`: checks a port, its adapter and its cable with a
// loopback plug on it (TX to RX, RTS to CTS, DTR to DSR) before the device
// is wired: the bytes at each of the device's speeds, CTS and DSR, and the
// PC side's latency (plug_checks.h), each a line saying what it means for
// the device. It refuses a port that a device answers on: the library pings
// there first at each of the device's speeds, as `pelcor scan` does, and
// nothing else is sent when it gets an answer. The checks themselves go
// through the library's own serial layer (plug_port.h), since the exports
// cannot set RTS and DTR or read DSR. A port that another program holds
// open is refused before anything is sent, unless --force.
#include <cstdio>

#include "pelcor.h"
#include "tools/base/command_line.h"
#include "tools/base/console.h"
#include "tools/device/device_values.h"
#include "tools/device/result_text.h"
#include "tools/ports/port_hints.h"
#include "tools/ports/port_holders.h"
#include "tools/selftest/plug_checks.h"
#include "tools/selftest/selftest_limits.h"
#include "tools/subcommands.h"

namespace pelcor::cli {

namespace {

// A device answered the ping: nothing was tested.
constexpr int kExitDeviceAnswers = 4;

int Selftest(int port, bool force) {
  const std::string com = ComName(port);
  if (!force) {
    if (const std::string held = OtherHolders(port); !held.empty()) {
      Complain(HeldPortRefusal(port, held));
      return kExitPort;
    }
  }
  const std::int32_t opened = InitComm(port);
  if (opened != 0) {
    Complain(ExplainInitComm(port, opened));
    if (opened == 8) CloseComm(port);
    return kExitPort;
  }
  const std::int32_t answered_at = FindDeviceSpeed(port);
  CloseComm(port);
  if (answered_at != 0) {
    Report(Mark::kProblem,
           Fmt("a device answers on %s at %d bit/s (Ping(%d) = 1): this is "
               "no loopback plug, and the self-test's bytes would reach the "
               "device as commands, so nothing more was sent. To test the "
               "port, put the plug on in the device's place; to check the "
               "device, run `pelcor doctor --port %d`",
               com.c_str(), static_cast<int>(answered_at), port, port));
    return kExitDeviceAnswers;
  }
  Report(Mark::kOk,
         Fmt("no device answers on %s at any of its eight speeds (a ping at "
             "each): testing it as a loopback plug",
             com.c_str()));
  std::fflush(stdout);

  PlugPort plug;
  if (!plug.Open(port)) {
    Complain(
        Fmt("%s would not open or set up through the library's serial "
            "layer now (%s); it did a moment ago: is another program on "
            "it?",
            com.c_str(), ErrorText(plug.error()).c_str()));
    return kExitPort;
  }
  Tally tally;
  const std::int32_t fastest = CheckBytes(plug, tally);
  CheckModemLines(plug, port, tally);
  CheckLatency(plug, fastest, tally);

  const std::string not_run =
      tally.not_run == 0 ? "" : Fmt(", %d not run", tally.not_run);
  if (tally.failed > 0) {
    std::printf(
        "selftest: %d of %d checks failed on %s%s. The lines marked !! say "
        "what each means for the device.\n",
        tally.failed, tally.failed + tally.passed + tally.not_run, com.c_str(),
        not_run.c_str());
    return kExitDevice;
  }
  std::printf(
      "selftest: all %d checks passed on %s: the device's bytes go out and "
      "back at its eight speeds, PassedCompare can read its compare output "
      "on CTS, and its replies come within the library's reply windows. "
      "Next: cable the device in the plug's place and run `pelcor doctor "
      "--port %d`.\n",
      tally.passed, com.c_str(), port);
  return kExitOk;
}

}  // namespace

void Tally::Add(Mark mark, const std::string& text, int checks) {
  Report(mark, text);
  switch (mark) {
    case Mark::kOk:
      passed += checks;
      break;
    case Mark::kProblem:
      failed += checks;
      break;
    case Mark::kNotApplicable:
      not_run += checks;
      break;
  }
}

std::string ErrorText(std::uint32_t code) {
  return code == 0 ? "it timed out"
                   : OsErrorText(static_cast<std::int32_t>(code));
}

void AddSelftestCommand(CLI::App& app, int& exit_code) {
  static int port = 1;
  static bool force = false;
  CLI::App* selftest = app.add_subcommand(
      "selftest",
      "check a port, its adapter and cable with a loopback plug on it (TX "
      "to RX, RTS to CTS, DTR to DSR) before the device is wired");
  using std::to_string;
  selftest->footer(
      "First the library pings at each of the device's eight speeds, as "
      "`pelcor scan` does; when a device answers, nothing more is sent. A "
      "port that another program holds open (a shell's terminal, a program "
      "on the port) is refused before that, unless --force. "
      "Then, one line a check (ok, !! a problem and what it means for the "
      "device, -- not run): at each of the eight speeds, " +
      to_string(kOpeningSpeed) + " first, the " + to_string(kByteValues) +
      " byte values out and back, whole, no sooner than " +
      to_string(100 - kWireSlackPercent) +
      "% of their time on the wire and no later than that time plus " +
      to_string(kWireSlackPercent) + "% and " + to_string(kLateSlackMs) +
      " ms; RTS and DTR each turned on and off with the other held, CTS and "
      "DSR following within " +
      to_string(kModemBoundMs) + " ms (a line still not following after " +
      to_string(kModemGiveUpMs) +
      " ms does not follow; without CTS, PassedCompare cannot work); " +
      to_string(kLatencySamples) +
      " one-byte round trips at the fastest speed that worked, less the "
      "byte's time on the wire: the PC side's latency (a USB adapter's "
      "latency timer, a hub), against what the library's " +
      to_string(PELCOR_ONE_BYTE_REPLY_MS) + " ms reply window (" +
      to_string(PELCOR_FOUR_BYTE_REPLY_MS) +
      " ms for four bytes) leaves it at each speed from " +
      to_string(PELCOR_FIXED_TIMEOUTS_FROM_SPEED) +
      " bit/s up.\nExit status: 0 every check passed, 1 a check failed, 2 "
      "a bad command line, 3 the port would not open or another program "
      "holds it, 4 a device answered the ping (nothing was tested).");
  selftest->add_option("-p,--port", port, "the port, 1 to 4 for COM1 to COM4")
      ->check(CLI::Range(1, 4))
      ->capture_default_str();
  AddForceOption(selftest, force);
  selftest->callback([&exit_code] { exit_code = Selftest(port, force); });
}

}  // namespace pelcor::cli
