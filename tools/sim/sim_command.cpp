// `pelcor sim`: the simulated counter device on a new pseudo-terminal, for
// any host to drive, with a trace of every frame it takes in, of the PC
// side's settings and of its compare output. POSIX only.

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "tools/base/command_line.h"
#include "tools/base/console.h"
#include "tools/sim/line_preload.h"
#include "tools/sim/sim_view.h"
#include "tools/subcommands.h"

namespace pelcor::cli {

namespace {

using sim::PtyDevice;

std::string Answer(const sim::Frame& f) {
  if (f.reply.empty()) return "";
  return sim::Hex(f.reply) + " at " + std::to_string(f.reply_baud) + " bit/s";
}

// The encoder turning at a steady rate: whole edges go to the device as
// time passes, the fraction is kept for later.
class Motion {
 public:
  explicit Motion(double edges_per_s) : rate_(edges_per_s) {}
  void Advance(PtyDevice& device, Clock::time_point now) {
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

struct SimOptions {
  int port = 1;
  double motion = 0;
  bool silent = false, echo = false, chatter = false, any_speed = false;
  int short_reply = -1;
  double late_ms = 0;
  std::string chatter_byte = "0x55";
  double for_s = 0;
};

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

int RunSim(const SimOptions& o) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Before the path is out: a host may start and stop at once.
  CatchInterrupts();
  FrameLog log;  // outlives the device, whose trace writes into it
  PtyDevice device(PtyDevice::Options{.check_speed = !o.any_speed});
  sim::Faults faults;
  faults.silent = o.silent;
  faults.echo = o.echo;
  if (o.short_reply >= 0) faults.short_reply = o.short_reply;
  faults.late_ns = static_cast<std::int64_t>(o.late_ms * 1e6);
  faults.chatter = o.chatter;
  faults.chatter_byte = static_cast<std::uint8_t>(ToInt32Bits(o.chatter_byte));
  device.SetFaults(faults);
  log.Attach(device);
  log.AttachLine(device);

  const std::string& path = device.slave_path();
  const std::string library = LineLibraryPath();
  std::printf("pelcor sim: a simulated counter device on %s\n", path.c_str());
  std::printf(
      "Point the library's COM%d at it (in the shell that runs the "
      "host):\n",
      o.port);
  std::printf("  export PELCOR_COM%d=%s\n", o.port, path.c_str());
  if (!library.empty()) {
    std::printf(
        "and give the host the line's modem lines (CTS: the compare output) "
        "and line rate:\n");
    std::printf("  export %s=%s LD_PRELOAD=%s\n", PELCOR_LINE_ENV,
                device.line_path().c_str(), library.c_str());
  }
  std::printf(
      "Device: %u bit/s, count 0, compare value 0, multiplier 1; "
      "motion %g edges/s; faults: %s.\n",
      sim::kPowerOnBaud, o.motion, FaultText(faults).c_str());
  CompareState last = Sample(device);
  std::printf("The compare output (CTS) shows here too. Now %s.\n",
              CompareText(last).c_str());
  std::printf(
      "Each frame received: seconds, bytes (hex), meaning, -> the "
      "answer. Ctrl-C ends.\n");

  Motion motion(o.motion);
  const Clock::time_point t0 = device.started_at();
  std::size_t frames = 0;
  auto print_frames = [&] {
    for (const auto& [at, text] : log.TakeSettings()) {
      std::printf("%10.3f  %s\n", Seconds(at - t0), text.c_str());
    }
    for (const FrameLog::Entry& e : log.Take()) {
      const std::string answer = Answer(e.frame);
      std::printf("%10.3f  %-17s  %s%s%s\n", Seconds(e.at - t0),
                  sim::Hex(e.frame.bytes).c_str(), e.frame.meaning.c_str(),
                  answer.empty() ? "" : "  -> ", answer.c_str());
      ++frames;
    }
  };
  while (!Interrupted() &&
         (o.for_s <= 0 || Seconds(Clock::now() - t0) < o.for_s)) {
    print_frames();
    const Clock::time_point now = Clock::now();
    motion.Advance(device, now);
    const CompareState s = Sample(device);
    if (s.cts != last.cts) {
      std::printf("%10.3f  compare output (CTS) %s\n", Seconds(now - t0),
                  CompareText(s).c_str());
    }
    last = s;
    SleepMs(10);
  }
  device.Stop();
  print_frames();  // those that came in since the last look
  std::printf("pelcor sim: stopped after %zu frame%s; %s is gone.\n", frames,
              frames == 1 ? "" : "s", path.c_str());
  return kExitOk;
}

}  // namespace

void AddSimCommand(CLI::App& app, int& exit_code) {
  // Lives as long as the callback, which the command line keeps.
  const auto opts = std::make_shared<SimOptions>();
  SimOptions& so = *opts;
  CLI::App* sim = app.add_subcommand(
      "sim",
      "run a simulated counter device on a new pseudo-terminal and trace "
      "every frame it gets");
  sim->add_option("-p,--port", so.port,
                  "print the PELCOR_COMn line for this port, 1 to 4")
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
  sim->add_option("--for", so.for_s, "stop after this many seconds")
      ->check(CLI::NonNegativeNumber);
  sim->callback([&exit_code, opts] { exit_code = RunSim(*opts); });
}

}  // namespace pelcor::cli
