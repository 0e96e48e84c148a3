// `pelcor sim`: the simulated counter device on a new pseudo-terminal, or
// behind an RFC 2217 serial device server on TCP (--rfc2217), for any host
// to drive, with a trace of every frame it takes in, of the PC side's
// settings and of its compare output; or, with --plug, a loopback plug on
// the simulated line in the device's place, for `pelcor selftest`. Either
// prints the lines that point a host at it, or, given a command, runs the
// command pointed at it for as long as it runs (sim_run.h). POSIX only.

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tools/base/command_line.h"
#include "tools/base/console.h"
#include "tools/base/host_port.h"
#include "tools/sim/host_lines.h"
#include "tools/sim/sim_run.h"
#include "tools/sim/sim_view.h"
#include "tools/subcommands.h"

namespace pelcor::cli {

namespace {

using sim::PtyDevice;
using sim::Rfc2217Device;

std::string Answer(const sim::Frame& f) {
  if (f.reply.empty()) return "";
  return sim::Hex(f.reply) + " at " + std::to_string(f.reply_baud) + " bit/s";
}

// The encoder turning at a steady rate: whole edges go to the device as
// time passes, the fraction is kept for later.
class Motion {
 public:
  explicit Motion(double edges_per_s) : rate_(edges_per_s) {}
  template <class Device>
  void Advance(Device& device, Clock::time_point now) {
    if (rate_ != 0) {
      owed_ += rate_ * Seconds(now - last_);
      const double whole = std::trunc(owed_);
      if (whole != 0) {
        device.Move(static_cast<std::int64_t>(whole));
        owed_ -= whole;
      }
    }
    last_ = now;
  }

 private:
  double rate_;
  double owed_ = 0;
  Clock::time_point last_ = Clock::now();
};

// --- pelcor sim -------------------------------------------------------------

// The plugs that --plug puts on the line, by name.
constexpr const char* kLoopbackPlug = "loopback";
constexpr const char* kLoopbackPlugNoCts = "loopback-no-cts";

constexpr const char* kLoopback = "127.0.0.1";

// The host as a URL names it: a wildcard address as the loopback, which
// reaches it from this machine; an IPv6 address in brackets.
std::string UrlHost(const std::string& host) {
  if (host == "0.0.0.0") return "127.0.0.1";
  if (host == "::") return "[::1]";
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string FaultText(const sim::Faults& f) {
  std::string out;
  auto add = [&](const std::string& s) {
    out += (out.empty() ? "" : ", ") + s;
  };
  if (f.silent) add("silent (never answers)");
  if (f.echo) add("echo (sends back what it gets)");
  if (f.short_reply) {
    add("short (replies cut to " + std::to_string(*f.short_reply) + " bytes)");
  }
  if (f.late_ns) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "late (replies %.3g ms late)",
                  static_cast<double>(f.late_ns) / 1e6);
    add(buf);
  }
  if (f.chatter) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "chatter (sends 0x%02X unasked, nonstop)",
                  f.chatter_byte);
    add(buf);
  }
  return out.empty() ? "none" : out;
}

sim::Faults FaultsOf(const SimOptions& o) {
  sim::Faults faults;
  faults.silent = o.silent;
  faults.echo = o.echo;
  if (o.short_reply >= 0) faults.short_reply = o.short_reply;
  faults.late_ns = static_cast<std::int64_t>(o.late_ms * 1e6);
  faults.chatter = o.chatter;
  faults.chatter_byte = static_cast<std::uint8_t>(ToInt32Bits(o.chatter_byte));
  return faults;
}

// Prints the device's settings, then each frame, note and change of the
// compare output as they come, to the run's trace, for as long as the run
// goes on; stops the device. Returns how many frames it printed.
template <class Device>
std::size_t Trace(Device& device, FrameLog& log, SimRun& run,
                  const sim::Faults& faults) {
  const SimOptions& o = run.options();
  std::FILE* out = run.trace();
  std::fprintf(out,
               "Device: %u bit/s, count 0, compare value 0, multiplier 1; "
               "motion %g edges/s; faults: %s.\n",
               sim::kPowerOnBaud, o.motion, FaultText(faults).c_str());
  CompareState last = Sample(device);
  std::fprintf(out, "The compare output (CTS) shows here too. Now %s.\n",
               CompareText(last).c_str());
  std::fprintf(out,
               "Each frame received: seconds, bytes (hex), meaning, -> the "
               "answer. %s\n",
               run.with_command() ? "The command's end ends." : "Ctrl-C ends.");

  Motion motion(o.motion);
  const Clock::time_point t0 = device.started_at();
  std::size_t frames = 0;
  auto print_frames = [&] {
    // Notes and frames in the order they happened.
    std::vector<std::pair<Clock::time_point, std::string>> lines =
        log.TakeNotes();
    for (const FrameLog::Entry& e : log.Take()) {
      std::string text = sim::Hex(e.frame.bytes);
      text.resize(std::max<std::size_t>(text.size(), 17), ' ');
      text += "  " + e.frame.meaning;
      if (const std::string answer = Answer(e.frame); !answer.empty()) {
        text += "  -> " + answer;
      }
      lines.emplace_back(e.at, std::move(text));
      ++frames;
    }
    std::stable_sort(
        lines.begin(), lines.end(),
        [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [at, text] : lines) {
      std::fprintf(out, "%10.3f  %s\n", Seconds(at - t0), text.c_str());
    }
  };
  while (run.Going(t0)) {
    print_frames();
    const Clock::time_point now = Clock::now();
    motion.Advance(device, now);
    const CompareState s = Sample(device);
    if (s.cts != last.cts) {
      std::fprintf(out, "%10.3f  compare output (CTS) %s\n", Seconds(now - t0),
                   CompareText(s).c_str());
    }
    last = s;
    SleepMs(10);
  }
  device.Stop();
  print_frames();  // those that came in since the last look
  return frames;
}

std::string Frames(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " frame" : " frames");
}

int RunOnPty(SimRun& run) {
  const SimOptions& o = run.options();
  FrameLog log;  // outlives the device, whose trace writes into it
  PtyDevice device(PtyDevice::Options{.check_speed = !o.any_speed});
  const sim::Faults faults = FaultsOf(o);
  device.SetFaults(faults);
  log.Attach(device);
  log.AttachLine(device);

  const std::string& path = device.slave_path();
  const std::string what = "a simulated counter device on " + path;
  if (run.with_command()) {
    if (!run.StartCommand(what, HostVariables(o.port, device))) {
      return run.status();
    }
  } else {
    std::printf("pelcor sim: %s\n", what.c_str());
    PrintHostLines(o.port, device, "CTS: the compare output");
  }
  const std::size_t frames = Trace(device, log, run, faults);
  return run.Finish(Frames(frames) + "; " + path + " is gone");
}

// A loopback plug in the device's place: the trace shows each change of
// the PC side's speed and modem lines, and at the end how many bytes came
// back.
int RunPlugOnPty(SimRun& run) {
  const SimOptions& o = run.options();
  const bool cts = o.plug == kLoopbackPlug;
  FrameLog log;  // outlives the plug, whose line trace writes into it
  PtyDevice plug(
      PtyDevice::Options{.far_end = cts ? PtyDevice::FarEnd::kLoopback
                                        : PtyDevice::FarEnd::kLoopbackNoCts});
  log.AttachLine(plug);

  const std::string& path = plug.slave_path();
  const std::string what =
      "a loopback plug on " + path + ": TX to RX, " +
      (cts ? "RTS to CTS, DTR to DSR"
           : "DTR to DSR, and no RTS-CTS wire (CTS stays off)");
  if (run.with_command()) {
    if (!run.StartCommand(what, HostVariables(o.port, plug)))
      return run.status();
  } else {
    std::printf("pelcor sim: %s\n", what.c_str());
    PrintHostLines(o.port, plug, cts ? "CTS and DSR" : "DSR");
  }
  std::FILE* out = run.trace();
  std::fprintf(
      out,
      "Each byte the host sends comes back at the line's rate. Each change "
      "of the PC side's speed and modem lines: seconds, what. %s\n",
      run.with_command() ? "The command's end ends." : "Ctrl-C ends.");
  const Clock::time_point t0 = plug.started_at();
  auto print_notes = [&] {
    for (const auto& [at, text] : log.TakeNotes()) {
      std::fprintf(out, "%10.3f  %s\n", Seconds(at - t0), text.c_str());
    }
  };
  while (run.Going(t0)) {
    print_notes();
    SleepMs(10);
  }
  plug.Stop();
  print_notes();
  const auto looped = static_cast<unsigned long long>(plug.looped_bytes());
  return run.Finish("looping back " + std::to_string(looped) +
                    (looped == 1 ? " byte; " : " bytes; ") + path + " is gone");
}

int RunOnNetwork(SimRun& run) {
  const SimOptions& o = run.options();
  const HostPort a = ParseHostPort(o.rfc2217, kLoopback).value();
  FrameLog log;  // outlives the device, whose trace writes into it
  std::unique_ptr<Rfc2217Device> device;
  try {
    device = std::make_unique<Rfc2217Device>(Rfc2217Device::Options{
        .host = a.host, .port = a.port, .check_speed = !o.any_speed});
  } catch (const std::system_error& e) {
    std::fprintf(stderr,
                 "pelcor sim: cannot serve on %s: %s\n"
                 "Check that no other program listens on that port, or give "
                 "port 0 for any free one.\n",
                 o.rfc2217.c_str(), e.what());
    return kExitPort;
  }
  const sim::Faults faults = FaultsOf(o);
  device->SetFaults(faults);
  log.Attach(*device);
  log.AttachLine(*device);
  log.AttachClients(*device);

  const std::string where =
      UrlHost(a.host) + ":" + std::to_string(device->port());
  const std::string what =
      "a simulated counter device behind an RFC 2217 serial server on " +
      where + ", one client at a time";
  if (run.with_command()) {
    if (!run.StartCommand(what, {{"PELCOR_COM" + std::to_string(o.port),
                                  "rfc2217://" + where}})) {
      return run.status();
    }
    const std::size_t frames = Trace(*device, log, run, faults);
    return run.Finish(Frames(frames) + "; " + where + " is closed");
  }
  std::printf("pelcor sim: %s\n", what.c_str());
  std::printf(
      "Point the library's COM%d at it (in the shell that runs the "
      "host):\n",
      o.port);
  std::printf("  export PELCOR_COM%d=rfc2217://%s\n", o.port, where.c_str());
  std::printf(
      "Its client sets the line's speed, and sees CTS (the compare output) "
      "change.\n");
  const std::size_t frames = Trace(*device, log, run, faults);
  return run.Finish(Frames(frames) + "; " + where + " is closed");
}

int RunSim(const SimOptions& o) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Before the path is out: a host may start and stop at once.
  CatchInterrupts();
  SimRun run(o);
  if (!run.OpenTrace()) return kExitUsage;
  if (!o.plug.empty()) return RunPlugOnPty(run);
  return o.rfc2217.empty() ? RunOnPty(run) : RunOnNetwork(run);
}

}  // namespace

void AddSimCommand(CLI::App& app, int& exit_code) {
  // Lives as long as the callback, which the command line keeps.
  const auto opts = std::make_shared<SimOptions>();
  SimOptions& so = *opts;
  CLI::App* sim = app.add_subcommand(
      "sim",
      "run a simulated counter device on a new pseudo-terminal (or behind "
      "an RFC 2217 server) and trace every frame it gets; or run a command "
      "with COM1 on it: pelcor sim -- COMMAND");
  sim->footer(
      "Without a command, the sim prints the export lines that point a "
      "host's COMn at the device (the second gives it the simulated line, "
      "which carries the modem lines and the line's rate, and is the same "
      "for every sim, so one paste serves several), then its trace, until "
      "Ctrl-C or --for.\n"
      "With a command (`pelcor sim [OPTIONS] -- COMMAND [ARGS...]`), the "
      "sim runs COMMAND with PELCOR_COMn (n from --port) set for it, the "
      "simulated line added to its PELCOR_SIM_LINES and the line library to "
      "its LD_PRELOAD, and with the sim's standard input, output and error. "
      "`pelcor sim -- "
      "bash` is a shell with COM1 on the simulated device. The sim prints "
      "one line on standard error when COMMAND starts and one when it has "
      "ended; the trace goes to --trace FILE, or nowhere. Ctrl-C reaches "
      "COMMAND only. The device stops when COMMAND ends.\n"
      "Exit status: 0 stopped by Ctrl-C, termination or --for, 2 a bad "
      "command line, 3 the RFC 2217 server would not start; with a "
      "command, COMMAND's status: 128 + the signal's number when a signal "
      "killed it, 127 when it was not found, 126 when it could not be "
      "run.");
  sim->add_option("-p,--port", so.port,
                  "the port that the device is for: COMn in the export line, "
                  "or PELCOR_COMn for the command, 1 to 4")
      ->check(CLI::Range(1, 4))
      ->capture_default_str();
  sim->add_option("--motion", so.motion,
                  "encoder edges per second (negative: backwards); the count "
                  "moves by this times the multiplier")
      ->capture_default_str();
  sim->add_flag("--silent", so.silent, "never answer");
  sim->add_flag("--echo", so.echo, "send back every byte received instead");
  sim->add_option("--short", so.short_reply,
                  "cut every reply to this many bytes")
      ->check(CLI::Range(0, 3));
  sim->add_option("--late", so.late_ms, "start every reply this many ms late")
      ->check(CLI::Range(0.0, 10000.0));
  sim->add_flag("--chatter", so.chatter, "send a byte unasked, nonstop");
  sim->add_option("--chatter-byte", so.chatter_byte, "the byte to chatter")
      ->check(NumberIn(0, 255))
      ->type_name("BYTE")
      ->capture_default_str();
  sim->add_flag("--any-speed", so.any_speed,
                "take bytes sent at any speed (by default a byte sent at "
                "another speed than the device's is lost, as on a line)");
  CLI::Option* for_s =
      sim->add_option("--for", so.for_s,
                      "stop after this many seconds (not with a command, "
                      "which ends the device when it ends)")
          ->check(CLI::NonNegativeNumber);
  sim->add_option("--trace", so.trace_file,
                  "write the trace to this file instead (with a command: "
                  "the only place it goes)")
      ->type_name("FILE");
  sim->add_option("--rfc2217", so.rfc2217,
                  "serve the device over TCP as an RFC 2217 serial device "
                  "server instead, for PELCOR_COMn=rfc2217://HOST:PORT; it "
                  "listens on the loopback (127.0.0.1) unless given an "
                  "address (0.0.0.0: all); port 0 picks a free one")
      ->type_name("[HOST:]PORT")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            return ParseHostPort(text, kLoopback)
                       ? ""
                       : "'" + text + "' is not [HOST:]PORT, PORT 0 to 65535";
          },
          ""));
  CLI::Option* plug =
      sim->add_option(
             "--plug", so.plug,
             "put a loopback plug on the simulated line instead of the "
             "device, for `pelcor selftest`: loopback (TX to RX, RTS to "
             "CTS, DTR to DSR: bytes come back at the line's rate, RTS "
             "drives CTS, DTR drives DSR), or loopback-no-cts (the same "
             "without the RTS-CTS wire, as on an adapter that does not "
             "carry CTS); a host sees the line's rate and modem lines "
             "through the line library that the export line preloads")
          ->check(CLI::IsMember({kLoopbackPlug, kLoopbackPlugNoCts}))
          ->type_name("KIND");
  // What only the device does; a plug takes none of it.
  for (const char* device_only :
       {"--motion", "--silent", "--echo", "--short", "--late", "--chatter",
        "--chatter-byte", "--any-speed", "--rfc2217"}) {
    plug->excludes(sim->get_option(device_only));
  }
  sim->add_option("command", so.command,
                  "after --: a command to run with COMn on the device, and "
                  "its arguments")
      ->type_name("COMMAND [ARGS...]")
      ->excludes(for_s);
  sim->callback([&exit_code, opts] { exit_code = RunSim(*opts); });
}

}  // namespace pelcor::cli
