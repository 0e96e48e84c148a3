// The device thread of `pelcor serve` (device_thread.h).
//
// A count is taken as the device's only when the device also answers a ping
// right after the read (tools/device/answered_read.h); otherwise the poll is
// missed, the count stays as it was (with its age), and the port is marked
// as not answering.
#include "tools/serve/device_thread.h"

#include <algorithm>

#include "pelcor.h"
#include "tools/device/answered_read.h"
#include "tools/ports/port_holders.h"

namespace pelcor::serve {

namespace {

constexpr int kReopenMs = 1000;  // between tries at a port that won't open
constexpr std::int32_t kOpeningSpeed = 9600;

struct PortState {
  ServedPort served;
  std::int64_t next_open_ms = 0;
  std::int64_t last_answer_ms = 0;  // steady clock
};

void MarkAnswering(PortReading& r, bool answering) {
  if (r.answering != answering || r.since_unix_ms == 0) {
    r.since_unix_ms = UnixMs();
  }
  r.answering = answering;
}

bool Open(PortState& s, PortReading& r) {
  const int port = s.served.port;
  // Another program's terminal or port is left alone, as by every other
  // subcommand: the polls would be written into it.
  const bool held = !s.served.force && !cli::OtherHolders(port).empty();
  const std::int32_t opened = held ? 1 : InitComm(port);
  if (opened != 0) {
    if (opened == 8) CloseComm(port);
    s.next_open_ms = SteadyMs() + kReopenMs;
    MarkAnswering(r, false);
    return false;
  }
  if (s.served.speed != kOpeningSpeed)
    ChangeLocalBaudRate(port, s.served.speed);
  r.opened = true;
  s.last_answer_ms = SteadyMs();
  return true;
}

void Poll(PortState& s, PortReading& r) {
  const int port = s.served.port;
  if (!r.opened && (SteadyMs() < s.next_open_ms || !Open(s, r))) return;
  ++r.polls;
  const cli::AnsweredRead read = cli::ReadAnswered(port);
  const bool answered = read.answered;
  if (answered) {
    r.count = read.count;
    r.have_count = true;
    r.count_read_ms = s.last_answer_ms = SteadyMs();
  } else {
    ++r.missed_polls;
  }
  MarkAnswering(r, answered);
  // PassedCompare tells a change of CTS since its last call; this thread
  // is its only caller, so the level follows from the changes.
  const std::int32_t changed = PassedCompare(port);
  if (changed == 0 || changed == 1) {
    r.compare = r.compare != (changed == 1);
    r.compare_known = true;
  } else {
    r.compare_known = false;
  }
  // A port silent for a while is opened afresh: an adapter that was
  // unplugged and plugged back is a new port behind the same name.
  if (!answered && SteadyMs() - s.last_answer_ms >= kReopenMs) {
    CloseComm(port);
    r.opened = false;
    Open(s, r);
  }
}

Outcome Make(const Write& w) {
  switch (w.kind) {
    case WriteKind::kPreset:
      SetPosition(w.port, w.value);
      break;
    case WriteKind::kCompare:
      SetCompare(w.port, w.value);
      break;
    case WriteKind::kMultiplier:
      if (SetMultiplier(w.port, w.value) != 0) return Outcome::kBadValue;
      break;
    case WriteKind::kClear:
      ResetCounter(w.port);
      break;
  }
  return Ping(w.port) == 1 ? Outcome::kDone : Outcome::kNoAnswer;
}

}  // namespace

void RunDevices(Gateway& gateway, const std::vector<ServedPort>& ports,
                int interval_ms) {
  std::vector<PortState> states;
  Snapshot s = gateway.Read();
  s.interval_ms = interval_ms;
  for (const ServedPort& p : ports) {
    states.push_back(PortState{p, 0});
    s.port[p.port - 1].served = true;
  }
  gateway.Publish(s);
  std::int64_t next_poll_ms = SteadyMs();
  while (!gateway.stopping()) {
    if (SteadyMs() >= next_poll_ms) {
      for (PortState& state : states)
        Poll(state, s.port[state.served.port - 1]);
      gateway.Publish(s);
      // A fixed schedule; a cycle that ran over starts the next at once
      // rather than trying to catch up.
      next_poll_ms += interval_ms;
      if (next_poll_ms < SteadyMs()) next_poll_ms = SteadyMs();
    }
    // Writes wait for no poll, and no poll waits for writes: one write at
    // least after every cycle, however late silent devices make the cycles.
    const std::int64_t until_poll = next_poll_ms - SteadyMs();
    Write w;
    if (!gateway.NextWrite(
            &w, static_cast<int>(std::max<std::int64_t>(until_poll, 0)))) {
      continue;
    }
    PortReading& r = s.port[w.port - 1];
    Outcome outcome = Outcome::kNoAnswer;
    if (r.opened) {
      outcome = Make(w);
      MarkAnswering(r, outcome != Outcome::kNoAnswer);
    }
    if (w.done) w.done(outcome);
  }
  for (const PortState& state : states) {
    if (s.port[state.served.port - 1].opened) CloseComm(state.served.port);
  }
}

}  // namespace pelcor::serve
