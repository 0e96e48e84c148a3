// The device subcommands: one export each (two for index and baud), each
// run as a session that opens the port, checks that the device answers,
// does its work, tells what the result means and closes the port.
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>

#include "pelcor.h"
#include "tools/base/command_line.h"
#include "tools/base/console.h"
#include "tools/device/answered_read.h"
#include "tools/device/device_values.h"
#include "tools/device/result_text.h"
#include "tools/device/session.h"
#include "tools/ports/port_hints.h"
#include "tools/subcommands.h"

namespace pelcor::cli {

namespace {

// Bits of a value beyond what the device's 24-bit register takes.
std::string Only24Bits(std::int32_t value) {
  // Values from -0x800000 to 0xFFFFFF fit in 24 bits, read either as signed or as unsigned, so
  // they get no note. Any other value gets a note with the low 24 bits of its two's-complement
  // form: 0x1000000 shows 0x000000, and -0x800001 shows 0x7FFFFF.
  if (value >= -0x800000 && value <= 0xFFFFFF) return "";
  return Fmt(" (the device takes the low 24 bits only: 0x%06X)",
             static_cast<unsigned>(value) & 0xFFFFFFu);
}

// --- The subcommands ------------------------------------------------------

int DoPing(const PortOptions& o) {
  // The ping command adds no --no-ping, so o.no_ping starts false. It is set on a copy so that
  // OnDevice skips its own Ping, and the Ping below is sent once and reported by this command.
  PortOptions without_check = o;
  without_check.no_ping = true;
  return OnDevice(without_check, [&] {
    if (Ping(o.port) == 1) {
      Say(Fmt("Ping(%d) = 1: the device on %s answered", o.port,
              ComName(o.port).c_str()));
      return kExitOk;
    }
    Complain(NoAnswer(o.port, ToInt32Bits(o.speed)));
    return kExitDevice;
  });
}

int DoRead(const PortOptions& o, bool watch, const WatchOptions& w) {
  if (watch) return WatchCount(o, w);
  return OnDevice(o, [&] {
    // With no reply the library gives the last reply's bytes (0 at first),
    // so the count is the device's only if the device answers right after.
    const AnsweredRead read = ReadAnswered(o.port);
    // An unanswered read ends with status 1. The count is then quoted only as what the library
    // returned, never as the device's count.
    if (!read.answered) {
      Complain(Fmt("ReadPosition(%d) = %" PRId32 " is not the device's "
                   "count: ",
                   o.port, read.count) +
               NoAnswer(o.port, ToInt32Bits(o.speed)));
      return kExitDevice;
    }
    Say(Fmt("ReadPosition(%d) = %" PRId32 ": the count on %s", o.port,
            read.count, ComName(o.port).c_str()));
    return kExitOk;
  });
}

int DoReset(const PortOptions& o) {
  return OnDevice(o, [&] {
    // The result is not checked, because the device sends nothing back to a clear-count. The
    // message always reports 0, and the status is 0 whenever OnDevice lets the work run.
    ResetCounter(o.port);
    Say(
        Fmt("ResetCounter(%d) = 0: clear-count sent; the count on %s is 0 "
            "(the device does not reply to it)",
            o.port, ComName(o.port).c_str()));
    return kExitOk;
  });
}

// SetPosition and SetCompare: one 24-bit value each, no reply.
enum class Load { kPreset, kCompare };

int DoLoad(const PortOptions& o, Load what, const std::string& text) {
  // The text has already passed the Int32Bits check at parse time. The lambda captures `value` by
  // reference, which holds because OnDevice calls the work before it returns.
  const std::int32_t value = ToInt32Bits(text);
  const bool preset = what == Load::kPreset;
  return OnDevice(o, [&] {
    if (preset) {
      SetPosition(o.port, value);
    } else {
      SetCompare(o.port, value);
    }
    // The device loads both from one register: a preset is also the new
    // compare value.
    Say(Fmt("%s(%d, %" PRId32 ") = 0: the %s on %s is %s%" PRId32
            "%s (the device does not reply to it)%s",
            preset ? "SetPosition" : "SetCompare", o.port, value,
            preset ? "count" : "compare value", ComName(o.port).c_str(),
            preset ? "preset to " : "", value, Only24Bits(value).c_str(),
            preset ? "; the compare value is now the same (the device loads "
                     "both from one register): give `pelcor compare` after "
                     "this for another"
                   : ""));
    return kExitOk;
  });
}

int DoMultiplier(const PortOptions& o, const std::string& text) {
  const std::int32_t m = ToInt32Bits(text);
  return OnDevice(o, [&] {
    // Any nonzero result is taken as a refusal of m. Which multipliers are accepted is left to
    // SetMultiplier, since the N option only checks that the value fits 32 bits.
    if (SetMultiplier(o.port, m) != 0) {
      Complain(Fmt("SetMultiplier(%d, %" PRId32 ") = 1: multiplier %" PRId32
                   " refused, nothing sent; the multipliers are %s",
                   o.port, m, m, kMultipliers));
      return kExitDevice;
    }
    Say(Fmt("SetMultiplier(%d, %" PRId32 ") = 0: the device on %s counts "
            "each encoder edge %" PRId32 " times%s",
            o.port, m, ComName(o.port).c_str(), m,
            m == 0 ? " (it stops counting)" : ""));
    return kExitOk;
  });
}

int DoIndex(const PortOptions& o, const std::string& state) {
  // STATE is limited to on or off at parse time, so anything that is not "on" means off.
  const bool on = state == "on";
  return OnDevice(o, [&] {
    const std::int32_t r = on ? EnableIndex(o.port) : DisableIndex(o.port);
    const char* call = on ? "EnableIndex" : "DisableIndex";
    // Any nonzero r is reported as no confirmation. The message names the reply byte each call
    // expects: 0x45 for enable, 0x44 for disable.
    if (r != 0) {
      Complain(Fmt("%s(%d) = %" PRId32 ": the device on %s did not confirm "
                   "(no reply, or not the 0x%02X it gives)",
                   call, o.port, r, ComName(o.port).c_str(), on ? 0x45 : 0x44));
      return kExitDevice;
    }
    Say(Fmt("%s(%d) = 0: the index input of the device on %s is %s", call,
            o.port, ComName(o.port).c_str(), on ? "enabled" : "disabled"));
    return kExitOk;
  });
}

int DoBaud(const PortOptions& o, const std::string& text, bool local) {
  const std::int32_t speed = ToInt32Bits(text);
  return OnDevice(o, [&] {
    // With --local only the PC side moves. The result is not checked, any positive speed passes,
    // and a speed that is not one of the device's gets a note that the device cannot follow it.
    if (local) {
      ChangeLocalBaudRate(o.port, speed);
      const std::string device_speeds_note =
          IsDeviceSpeed(speed)
              ? ""
              : " (the device itself runs only at " + DeviceSpeedsText() + ")";
      Say(Fmt("ChangeLocalBaudRate(%d, %" PRId32 ") = 0: the PC side of %s "
              "runs at %" PRId32 " bit/s until the port closes; the device "
              "keeps its speed%s",
              o.port, speed, ComName(o.port).c_str(), speed,
              device_speeds_note.c_str()));
      return kExitOk;
    }
    // A nonzero result is reported as ChangeBaud refusing the speed before anything was sent; the
    // status is then 1.
    if (ChangeBaud(o.port, speed) != 0) {
      Complain(Fmt("ChangeBaud(%d, %" PRId32 ") = 1: %" PRId32
                   " bit/s refused, nothing sent; the speeds are %s bit/s",
                   o.port, speed, speed, DeviceSpeedsText().c_str()));
      return kExitDevice;
    }
    // This Ping follows the speed command, so it checks the device at the new speed, and NoAnswer
    // is given that new speed for its hint. With --no-ping, both the check and the words "and
    // answers there" are left out.
    if (!o.no_ping && Ping(o.port) != 1) {
      Complain(Fmt("ChangeBaud(%d, %" PRId32 ") = 0: the speed command went "
                   "out, but then %s",
                   o.port, speed, NoAnswer(o.port, speed).c_str()));
      return kExitDevice;
    }
    Say(Fmt("ChangeBaud(%d, %" PRId32 ") = 0: the device on %s now runs at "
            "%" PRId32 " bit/s%s; give later commands --speed %" PRId32,
            o.port, speed, ComName(o.port).c_str(), speed,
            o.no_ping ? "" : " and answers there", speed));
    return kExitOk;
  });
}

int DoSetup(const PortOptions& o, const std::string& byte_text,
            const std::string& value_text) {
  // BYTE was checked to 0..255 and VALUE to 32 bits at parse time. The message prints VALUE as
  // unsigned hex, so -1 shows as 0xFFFFFFFF, and Initialize's result is not checked.
  const std::int32_t byte = ToInt32Bits(byte_text);
  const std::int32_t value = ToInt32Bits(value_text);
  return OnDevice(o, [&] {
    Initialize(o.port, byte, value);
    Say(
        Fmt("Initialize(%d, 0x%02X, 0x%08X) = 0: set-up command sent to the "
            "device on %s (its one-byte reply is not checked)",
            o.port, static_cast<unsigned>(byte), static_cast<unsigned>(value),
            ComName(o.port).c_str()));
    return kExitOk;
  });
}

}  // namespace

// The option fields live in one heap object that every callback shares through opts. This keeps
// the references CLI11 binds to them valid after this function returns, for as long as the App
// keeps the callbacks.
void AddDeviceCommands(CLI::App& app, int& exit_code) {
  // Each subcommand's callback runs its work once the command line is in;
  // the options live as long as those callbacks, which the command line
  // keeps.
  struct Options {
    // One PortOptions serves every subcommand: each subcommand binds its own port flags to these
    // same fields.
    PortOptions port;
    // read and watch-compare keep separate WatchOptions, so watch-compare's 10 ms interval does
    // not become read's default.
    WatchOptions read, watch;
    bool watch_count = false;
    // VALUE, N, STATE and SPEED all land in value; only setup uses second, for its 32-bit VALUE.
    std::string value, second;
    bool local = false;
  };
  const auto opts = std::make_shared<Options>();
  PortOptions& po = opts->port;
  WatchOptions &read_o = opts->read, &watch_o = opts->watch;
  bool& watch_count = opts->watch_count;
  std::string &value = opts->value, &second = opts->second;
  bool& local = opts->local;
  // Each says what its statuses mean: `zero` and `one` say when 0 and 1
  // come; `ends` adds the statuses of a watch.
  auto device = [&](const char* name, const char* what, const char* zero,
                    const char* one, const char* ends = "") {
    CLI::App* sub = app.add_subcommand(name, what);
    AddPortOptions(sub, po, std::string_view(name) != "ping");
    sub->footer(
        Fmt("%s\nExit status: 0 %s, 1 %s, 2 a bad command line, 3 "
            "the port would not open or another program holds it%s.",
            kValuesAndPorts, zero, one, ends));
    return sub;
  };
  // The commands that send a frame the device does not reply to.
  constexpr const char* kSent = "sent";
  constexpr const char* kNoPing =
      "the device did not answer the Ping before it";
  auto add_watch_options = [](CLI::App* sub, WatchOptions& o) {
    // capture_default_str records the field's value at the time of this call, so any other default
    // must be set before it, as watch-compare's is.
    sub->add_option("--interval", o.interval_ms, "milliseconds between polls")
        ->check(CLI::Range(1.0, 60000.0))
        ->capture_default_str();
    sub->add_option("--for", o.for_s, "stop after this many seconds")
        ->check(CLI::NonNegativeNumber);
  };

  device("ping", "check that the device answers (Ping)", "the device answered",
         "no answer")
      ->callback([&exit_code, opts] { exit_code = DoPing(opts->port); });

  CLI::App* read =
      device("read", "read the count (ReadPosition)", "done",
             "the device did not answer (with --watch: stopped answering)",
             ", 130 --watch stopped by Ctrl-C");
  CLI::Option* watch_flag = read->add_flag(
      "-w,--watch", watch_count,
      "poll the count (and PassedCompare, where the line has CTS): on a "
      "terminal a full-window view with its rate and a chart of the last "
      "seconds; piped, a line per change. A count is taken only when the "
      "device answers a Ping right after the read; a poll whose reply was "
      "lost is left out, and a device that then misses a second Ping too "
      "(or a port that hangs up) ends the watch with status 1, saying so");
  add_watch_options(read, read_o);
  // needs(watch_flag) makes CLI11 reject --csv when it is given without --watch.
  read->add_option("--csv", read_o.csv_path,
                   "with --watch, also write a row per answered poll to "
                   "FILE: time in seconds, count, compare output (1, 0, or "
                   "empty without CTS), after a header line; a poll the "
                   "device did not answer gets no row")
      ->type_name("FILE")
      ->needs(watch_flag);
  // Callbacks read through opts, the shared pointer they hold. The local references bound above
  // end with this function.
  read->callback([&exit_code, opts] {
    exit_code = DoRead(opts->port, opts->watch_count, opts->read);
  });

  device("reset", "clear the count (ResetCounter)", kSent, kNoPing)
      ->callback([&exit_code, opts] { exit_code = DoReset(opts->port); });

  CLI::App* preset = device(
      "preset", "preset the count, and the compare value with it (SetPosition)",
      kSent, kNoPing);
  preset->add_option("VALUE", value, "the new count (24 bits)")
      ->required()
      ->check(Int32Bits())
      ->type_name("INT");
  preset->callback([&exit_code, opts] {
    exit_code = DoLoad(opts->port, Load::kPreset, opts->value);
  });

  CLI::App* compare =
      device("compare", "load the compare value (SetCompare)", kSent, kNoPing);
  compare->add_option("VALUE", value, "the compare value (24 bits)")
      ->required()
      ->check(Int32Bits())
      ->type_name("INT");
  compare->callback([&exit_code, opts] {
    exit_code = DoLoad(opts->port, Load::kCompare, opts->value);
  });

  CLI::App* mult =
      device("multiplier", "choose the count multiplier (SetMultiplier)",
             "done", "the device did not answer, or N was refused");
  // Only a 32-bit check happens here; whether N is 0, 1, 2 or 4 is decided by SetMultiplier in
  // DoMultiplier.
  mult->add_option("N", value, "0, 1, 2 or 4")
      ->required()
      ->check(Int32Bits())
      ->type_name("INT");
  mult->callback([&exit_code, opts] {
    exit_code = DoMultiplier(opts->port, opts->value);
  });

  CLI::App* index = device(
      "index", "enable or disable the index input (EnableIndex, DisableIndex)",
      "the device confirmed", "no answer, or the device did not confirm");
  index->add_option("STATE", value, "on or off")
      ->required()
      ->check(CLI::IsMember({"on", "off"}))
      ->type_name("");
  index->callback(
      [&exit_code, opts] { exit_code = DoIndex(opts->port, opts->value); });

  CLI::App* baud = device(
      "baud",
      "change the link speed on both ends (ChangeBaud), or with --local on "
      "the PC side alone (ChangeLocalBaudRate)",
      "done", "no answer (before, or at the new speed), or SPEED refused");
  // The help names the slowest and fastest device speeds, but the check is only 1 to INT32_MAX. A
  // speed the device lacks is left to ChangeBaud, or accepted with --local.
  baud->add_option("SPEED", value,
                   "bit/s: " + std::to_string(kSlowestSpeed) + " ... " +
                       std::to_string(kFastestSpeed))
      ->required()
      ->check(NumberIn(1, INT32_MAX))
      ->type_name("INT");
  baud->add_flag("--local", local, "change the PC side only");
  baud->callback([&exit_code, opts] {
    exit_code = DoBaud(opts->port, opts->value, opts->local);
  });

  CLI::App* setup =
      device("setup", "send the set-up command (Initialize)", kSent, kNoPing);
  setup->add_option("BYTE", value, "the set-up byte, 0 to 255")
      ->required()
      ->check(NumberIn(0, 255))
      ->type_name("INT");
  setup->add_option("VALUE", second, "the set-up value, 32 bits")
      ->required()
      ->check(Int32Bits())
      ->type_name("INT");
  setup->callback([&exit_code, opts] {
    exit_code = DoSetup(opts->port, opts->value, opts->second);
  });

  CLI::App* watch =
      device("watch-compare",
             "poll the compare output (PassedCompare) and print each "
             "change; a Ping each second checks that the device still "
             "answers, and a device that stops answering or a port that "
             "hangs up ends the watch with status 1",
             "--for ran out",
             "the device did not answer or stopped answering, the port hung "
             "up, or it has no CTS",
             ", 130 stopped by Ctrl-C");
  // This is set before add_watch_options so the help shows 10 as watch-compare's default, while
  // read keeps the WatchOptions default.
  watch_o.interval_ms = 10;
  add_watch_options(watch, watch_o);
  watch->callback([&exit_code, opts] {
    exit_code = WatchCompare(opts->port, opts->watch);
  });
}

}  // namespace pelcor::cli
