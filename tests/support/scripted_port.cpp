// The scripted port: every serial call recorded and answered on a virtual
// clock from its lines (scripted_port.h), and the serial services that the
// library calls, forwarded to it.
#include "scripted_port.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pelcor::test {

namespace {

// The one live port that the os:: forwarding functions reach through Current(); the constructor
// sets it and the destructor clears it.
ScriptedPort* current = nullptr;

// CreateFileA sets 2 when the name has no present line, and 5 when the line is held elsewhere or
// already open without sharing.
constexpr DWORD kErrorFileNotFound = 2;
constexpr DWORD kErrorAccessDenied = 5;

}  // namespace

const char* CallName(Call c) {
  switch (c) {
    case Call::kCreateFileA:
      return "CreateFileA";
    case Call::kGetCommState:
      return "GetCommState";
    case Call::kSetCommState:
      return "SetCommState";
    case Call::kSetCommMask:
      return "SetCommMask";
    case Call::kSetupComm:
      return "SetupComm";
    case Call::kSetCommTimeouts:
      return "SetCommTimeouts";
    case Call::kPurgeComm:
      return "PurgeComm";
    case Call::kWriteFile:
      return "WriteFile";
    case Call::kReadFile:
      return "ReadFile";
    case Call::kGetCommModemStatus:
      return "GetCommModemStatus";
    case Call::kGetLastError:
      return "GetLastError";
    case Call::kCloseHandle:
      return "CloseHandle";
    case Call::kClearCommError:
      return "ClearCommError";
    case Call::kSleep:
      return "Sleep";
  }
  return "?";
}

// --- ScriptedPort ---------------------------------------------------------

ScriptedPort::ScriptedPort() {
  // Current() has one slot, so a second live port aborts rather than take over the first one's
  // calls.
  if (current != nullptr) {
    std::fprintf(stderr, "two scripted ports at once\n");
    std::abort();
  }
  current = this;
  for (const char* name : {"COM1", "COM2", "COM3", "COM4"}) {
    Line& l = lines_[name];
    // Whatever a port held before the library opened it; the library must
    // not carry any of it over.
    l.state_before.DCBlength = sizeof(os::DCB);
    // GetCommState reports this record until SetCommState stores a nonzero BaudRate, so any field
    // the library does not set itself would show these values.
    l.state_before.BaudRate = 115200;
    l.state_before.fBinary = 1;
    l.state_before.fOutxCtsFlow = 1;
    l.state_before.fDtrControl = 1;
    l.state_before.fRtsControl = 2;
    l.state_before.ByteSize = 7;
    l.state_before.Parity = 2;
    l.state_before.StopBits = 2;
    l.state_before.XonChar = 0x11;
    l.state_before.XoffChar = 0x13;
  }
}

// Clearing the slot lets the next test construct its own port; serial calls made after this abort
// in Current().
ScriptedPort::~ScriptedPort() { current = nullptr; }

ScriptedPort& ScriptedPort::Current() {
  if (current == nullptr) {
    std::fprintf(stderr, "serial call with no scripted port in place\n");
    std::abort();
  }
  return *current;
}

// Each skip queues an empty cue that Failing pops as one success: skip 2 queues [none, none,
// error], so the third such call fails. Later calls append behind earlier cues.
void ScriptedPort::FailNext(Call call, DWORD error, int skip) {
  auto& cues = fail_next_[call];
  cues.insert(cues.end(), static_cast<std::size_t>(skip), std::nullopt);
  cues.push_back(error);
}
// While FailNext cues remain for the call, they take precedence over this.
void ScriptedPort::FailAlways(Call call, DWORD error) {
  fail_always_[call] = error;
}
// Drops both kinds of cue for the call.
void ScriptedPort::Heal(Call call) {
  fail_always_.erase(call);
  fail_next_.erase(call);
}

std::vector<CallRecord> ScriptedPort::CallsOf(Call call) const {
  std::vector<CallRecord> out;
  for (const CallRecord& r : calls_) {
    if (r.call == call) out.push_back(r);
  }
  return out;
}

std::vector<Call> ScriptedPort::CallKinds() const {
  std::vector<Call> out;
  for (const CallRecord& r : calls_) out.push_back(r.call);
  return out;
}

// open_ is ordered by handle, so if shared opens left one name under several handles, the lowest
// handle is returned.
std::optional<os::HANDLE> ScriptedPort::OpenHandle(
    const std::string& name) const {
  for (const auto& [h, n] : open_) {
    if (n == name) return h;
  }
  return std::nullopt;
}

// Settling after the move lets queued bytes that are due by the new time leave before the test
// looks.
void ScriptedPort::Advance(std::int64_t ns) {
  now_ += ns;
  Settle();
}

void ScriptedPort::Settle() {
  for (auto& [name, line] : lines_) line.DepartUntil(now_);
}

std::int64_t ScriptedPort::Fires(std::int64_t due_ns) const {
  // Rounds a due time up to the next multiple of the tick. With a 15 ms tick, a due time of 20 ms
  // gives 20/15 = 1, then next = 2, so it fires at 30 ms. No tick, a due time of 0 or less, or a
  // due time exactly on a tick is returned unchanged.
  if (tick_ns_ <= 0 || due_ns <= 0 || due_ns % tick_ns_ == 0) return due_ns;
  const std::int64_t next = due_ns / tick_ns_ + 1;
  // The comparison keeps next * tick_ns_ from overflowing; past the range the result is
  // kNoDeadline.
  return next > os::kNoDeadline / tick_ns_ ? os::kNoDeadline : next * tick_ns_;
}

// Bytes due by now leave first, then a zero-length record is appended. The reference dies when
// calls_ grows, which is why ReadFile and WriteFile use an index instead.
CallRecord& ScriptedPort::Begin(Call call, os::HANDLE h) {
  Settle();
  CallRecord& rec = calls_.emplace_back();
  rec.call = call;
  rec.handle = h;
  rec.start_ns = rec.end_ns = now_;
  return rec;
}

// A FailNext cue is used up even when it is a skip. fail_always_ applies only when no FailNext cue
// is queued. A failure sets last_error_ for GetLastError and marks the record not ok.
bool ScriptedPort::Failing(CallRecord& rec) {
  std::optional<DWORD> error;
  auto next = fail_next_.find(rec.call);
  if (next != fail_next_.end() && !next->second.empty()) {
    error = next->second.front();
    next->second.pop_front();
    // A skip cue: this call succeeds without consulting fail_always_.
    if (!error) return false;
  } else if (auto always = fail_always_.find(rec.call);
             always != fail_always_.end()) {
    error = always->second;
  }
  if (!error) return false;
  last_error_ = *error;
  rec.ok = false;
  return true;
}

// An unknown or closed handle fails with the invalid-handle code. Callers check this before
// Failing, so such calls use up no cue.
Line* ScriptedPort::LineOf(CallRecord& rec) {
  auto it = open_.find(rec.handle);
  if (it == open_.end()) {
    last_error_ = os::kInvalidHandleError;
    rec.ok = false;
    return nullptr;
  }
  return &lines_[it->second];
}

os::HANDLE ScriptedPort::CreateFileA(const char* name, DWORD access,
                                     DWORD share, void* security,
                                     DWORD disposition, DWORD flags,
                                     os::HANDLE template_file) {
  // The record's handle stays 0 unless the open succeeds.
  CallRecord& rec = Begin(Call::kCreateFileA, 0);
  rec.name = name;
  rec.access = access;
  rec.share = share;
  rec.security_null = security == nullptr;
  rec.disposition = disposition;
  rec.flags = flags;
  rec.template_null = template_file == 0;
  // The checks run in order: cue, then missing line, then busy line.
  if (Failing(rec)) return os::INVALID_HANDLE_VALUE;
  auto it = lines_.find(rec.name);
  if (it == lines_.end() || !it->second.present) {
    last_error_ = kErrorFileNotFound;
    rec.ok = false;
    return os::INVALID_HANDLE_VALUE;
  }
  // A second open of an already open name is refused only when share is 0; with a share mode it
  // gets a new handle.
  if (it->second.held_elsewhere || (share == 0 && OpenHandle(rec.name))) {
    last_error_ = kErrorAccessDenied;
    rec.ok = false;
    return os::INVALID_HANDLE_VALUE;
  }
  // Handles start at 0x100 and go up by 4, so none is 0 and none is reused during a port's life.
  const os::HANDLE h = next_handle_;
  next_handle_ += 4;
  open_[h] = rec.name;
  rec.handle = h;
  return h;
}

os::BOOL ScriptedPort::GetCommState(os::HANDLE h, os::DCB* dcb) {
  CallRecord& rec = Begin(Call::kGetCommState, h);
  Line* line = LineOf(rec);
  if (!line || Failing(rec)) return 0;
  *dcb = line->dcb.BaudRate ? line->dcb : line->state_before;
  rec.dcb = *dcb;
  return 1;
}

os::BOOL ScriptedPort::SetCommState(os::HANDLE h, os::DCB* dcb) {
  CallRecord& rec = Begin(Call::kSetCommState, h);
  // Recorded before the handle check, so a refused call still shows the record it was passed.
  rec.dcb = *dcb;
  Line* line = LineOf(rec);
  if (!line || Failing(rec)) return 0;
  const DWORD before = line->BaudRate();
  line->dcb = *dcb;
  // Only a change of speed calls Garble, which is passed the current time and the previous speed.
  if (line->BaudRate() != before) line->Garble(now_, before);
  return 1;
}

os::BOOL ScriptedPort::SetCommMask(os::HANDLE h, DWORD mask) {
  CallRecord& rec = Begin(Call::kSetCommMask, h);
  rec.mask = mask;
  Line* line = LineOf(rec);
  if (!line || Failing(rec)) return 0;
  line->event_mask = mask;
  return 1;
}

os::BOOL ScriptedPort::SetupComm(os::HANDLE h, DWORD in_queue,
                                 DWORD out_queue) {
  CallRecord& rec = Begin(Call::kSetupComm, h);
  rec.in_queue = in_queue;
  rec.out_queue = out_queue;
  Line* line = LineOf(rec);
  if (!line || Failing(rec)) return 0;
  line->in_queue = in_queue;
  line->out_queue = out_queue;
  return 1;
}

os::BOOL ScriptedPort::SetCommTimeouts(os::HANDLE h, os::COMMTIMEOUTS* t) {
  CallRecord& rec = Begin(Call::kSetCommTimeouts, h);
  rec.timeouts = *t;
  Line* line = LineOf(rec);
  if (!line || Failing(rec)) return 0;
  line->timeouts = *t;
  return 1;
}

os::BOOL ScriptedPort::PurgeComm(os::HANDLE h, DWORD flags) {
  CallRecord& rec = Begin(Call::kPurgeComm, h);
  rec.purge_flags = flags;
  Line* line = LineOf(rec);
  if (!line || Failing(rec)) return 0;
  // Only PURGE_RXCLEAR reaches the line; other flags are recorded but have no effect here.
  if (flags & os::PURGE_RXCLEAR) line->Purge(now_);
  return 1;
}

// The write lasts as long as its bytes take on the line at the port's speed,
// and no longer than the write timeouts allow; bytes that have not left by
// then are not sent. With the driver queue it returns at once, every byte
// taken, and the bytes leave behind those already queued.
os::BOOL ScriptedPort::WriteFile(os::HANDLE h, const void* data, DWORD size,
                                 DWORD* written, void* overlapped) {
  Begin(Call::kWriteFile, h);
  // Referred to by index because the on_byte and on_write handlers may add records and reallocate
  // calls_.
  const std::size_t index = calls_.size() - 1;
  calls_[index].asked = size;
  calls_[index].overlapped_null = overlapped == nullptr;
  *written = 0;
  Line* line = LineOf(calls_[index]);
  if (!line || Failing(calls_[index])) return 0;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // Each byte is scheduled one byte time after the later of now and the last queued byte. From an
  // empty queue at time 0 with byte time T, three bytes leave at T, 2T and 3T, and only the last
  // is flagged as the frame's end. The clock does not move.
  if (line->driver_queue) {
    std::int64_t at = line->outgoing_.empty()
                          ? now_
                          : std::max(now_, line->outgoing_.back().at_ns);
    for (DWORD i = 0; i < size; ++i) {
      at += line->ByteTimeNanos();
      line->outgoing_.push_back({at, bytes[i], i + 1 == size});
      calls_[index].bytes.push_back(bytes[i]);
    }
    *written = size;
    return 1;
  }
  // kNoDeadline (no write timeouts, or a bound past the clock's range) lets
  // every byte go.
  const std::int64_t due = os::WriteDeadline(line->timeouts, size, now_);
  // Only a deadline after now is moved to a tick. A deadline at now stays put, so no byte leaves.
  const std::int64_t deadline = due > now_ ? Fires(due) : due;
  const std::int64_t byte_time = line->ByteTimeNanos();
  for (DWORD i = 0; i < size; ++i) {
    const std::int64_t done = now_ + byte_time;
    // A byte that would finish after the deadline is not sent, and the clock stops at the
    // deadline. With a 1 ms byte time and a 2.5 ms deadline, two bytes go and the write returns at
    // 2.5 ms with 2 written.
    if (done > deadline) {
      now_ = deadline;
      break;
    }
    now_ = done;
    line->sent.push_back(bytes[i]);
    line->sent_at.push_back(now_);
    // The far end may answer; that can add records, so refer by index.
    if (line->on_byte) line->on_byte(*line, now_, bytes[i]);
    calls_[index].bytes.push_back(bytes[i]);
    ++*written;
  }
  calls_[index].end_ns = now_;
  if (line->on_write) {
    // A copy, so the handler works on a fixed frame even if it adds records.
    const std::vector<std::uint8_t> frame = calls_[index].bytes;
    line->on_write(*line, now_, frame);
  }
  return 1;
}

os::BOOL ScriptedPort::ReadFile(os::HANDLE h, void* data, DWORD size,
                                DWORD* read, void* overlapped) {
  // Bytes that leave during the read may make the far end add records, so
  // the record is referred to by index.
  Begin(Call::kReadFile, h);
  const std::size_t index = calls_.size() - 1;
  calls_[index].asked = size;
  calls_[index].overlapped_null = overlapped == nullptr;
  *read = 0;
  Line* line = LineOf(calls_[index]);
  if (!line || Failing(calls_[index])) return 0;
  auto* out = static_cast<std::uint8_t*>(data);
  os::ReadProgress p{now_, size, 0, 0};
  while (p.got < size) {
    // A deadline at the read's start or at its last byte is no timer's: the
    // read returns with what it has.
    const std::int64_t due = os::ReadDeadline(line->timeouts, p);
    const std::int64_t deadline =
        due > (p.got > 0 ? p.last_byte_ns : p.start_ns) ? Fires(due) : due;
    const std::optional<std::int64_t> next = line->NextArrival();
    // Queued bytes leave while the read waits, in time order with the bytes
    // that come in: the far end may answer them within this read.
    const std::optional<std::int64_t> leaves = line->NextDeparture();
    // A departure goes first when it is due by the deadline and no later than the next arrival (or
    // now). Ties go to the departure, so an answer it triggers can still arrive within this read.
    if (leaves && *leaves <= deadline &&
        (!next || *leaves <= std::max(*next, now_))) {
      now_ = std::max(now_, *leaves);
      line->Depart();
      continue;
    }
    if (!next || std::max(*next, now_) > deadline) {
      // No timeout ends this read, or none within the clock's range, and
      // no byte is coming: on a real port it would never return.
      if (deadline == os::kNoDeadline) {
        std::fprintf(stderr, "scripted read would wait forever\n");
        std::abort();
      }
      // max keeps the clock from running backwards when the deadline has already passed.
      now_ = std::max(now_, deadline);
      break;
    }
    // An arrival scheduled before now is taken at now, not back in time.
    now_ = std::max(now_, *next);
    out[p.got] = line->Take();
    calls_[index].bytes.push_back(out[p.got]);
    ++p.got;
    p.last_byte_ns = now_;
  }
  *read = p.got;
  calls_[index].end_ns = now_;
  // A read that times out still reports success, with however many bytes it got, possibly none.
  return 1;
}

os::BOOL ScriptedPort::GetCommModemStatus(os::HANDLE h, DWORD* status) {
  CallRecord& rec = Begin(Call::kGetCommModemStatus, h);
  Line* line = LineOf(rec);
  if (!line || Failing(rec)) return 0;
  *status = line->modem_status_source ? line->modem_status_source()
                                      : line->modem_status;
  rec.result = *status;
  return 1;
}

DWORD ScriptedPort::GetLastError() {
  // GetLastError is recorded as a call, so call-order checks see it; it never changes last_error_.
  CallRecord& rec = Begin(Call::kGetLastError, 0);
  rec.result = last_error_;
  return last_error_;
}

os::BOOL ScriptedPort::CloseHandle(os::HANDLE h) {
  CallRecord& rec = Begin(Call::kCloseHandle, h);
  if (!LineOf(rec) || Failing(rec)) return 0;
  // Only a successful close frees the name for a later non-shared open.
  open_.erase(h);
  return 1;
}

// No line errors are ever pending here, so `errors` is always 0.
os::BOOL ScriptedPort::ClearCommError(os::HANDLE h, DWORD* errors,
                                      os::COMSTAT* stat) {
  CallRecord& rec = Begin(Call::kClearCommError, h);
  Line* line = LineOf(rec);
  if (!line || Failing(rec)) return 0;
  os::COMSTAT s{};
  // cbInQue counts the bytes that have arrived by now. cbOutQue is the driver queue's length
  // unless a test pinned it with stuck_out_queue.
  s.cbInQue = static_cast<DWORD>(line->Queued(now_));
  s.cbOutQue = line->stuck_out_queue.value_or(
      static_cast<DWORD>(line->outgoing_.size()));
  rec.stat = s;
  if (errors != nullptr) *errors = 0;
  if (stat != nullptr) *stat = s;
  return 1;
}

void ScriptedPort::Sleep(DWORD ms) {
  CallRecord& rec = Begin(Call::kSleep, 0);
  rec.millis = ms;
  // Sleep(0) only gives up the rest of the time slice.
  if (ms > 0) now_ = Fires(now_ + std::int64_t{ms} * kMs);
  rec.end_ns = now_;
  // Bytes due by the new time leave the line.
  Settle();
}

}  // namespace pelcor::test

// --- The serial services, answered by the scripted port --------------------

namespace pelcor::os {

using test::ScriptedPort;

// The code that the platform the tests run on gives for a closed handle.
#ifdef _WIN32
constinit const DWORD kInvalidHandleError = 6;  // ERROR_INVALID_HANDLE
#else
constinit const DWORD kInvalidHandleError = 9;  // EBADF
#endif

// Every os:: service below forwards to Current(), so calling one with no ScriptedPort alive
// aborts.
HANDLE CreateFileA(const char* name, DWORD access, DWORD share_mode,
                   void* security, DWORD disposition, DWORD flags,
                   HANDLE template_file) {
  return ScriptedPort::Current().CreateFileA(name, access, share_mode, security,
                                             disposition, flags, template_file);
}
BOOL GetCommState(HANDLE h, DCB* dcb) {
  return ScriptedPort::Current().GetCommState(h, dcb);
}
BOOL SetCommState(HANDLE h, DCB* dcb) {
  return ScriptedPort::Current().SetCommState(h, dcb);
}
BOOL SetCommMask(HANDLE h, DWORD mask) {
  return ScriptedPort::Current().SetCommMask(h, mask);
}
BOOL SetupComm(HANDLE h, DWORD in_queue, DWORD out_queue) {
  return ScriptedPort::Current().SetupComm(h, in_queue, out_queue);
}
BOOL SetCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts) {
  return ScriptedPort::Current().SetCommTimeouts(h, timeouts);
}
BOOL PurgeComm(HANDLE h, DWORD flags) {
  return ScriptedPort::Current().PurgeComm(h, flags);
}
BOOL WriteFile(HANDLE h, const void* data, DWORD size, DWORD* written,
               void* overlapped) {
  return ScriptedPort::Current().WriteFile(h, data, size, written, overlapped);
}
BOOL ReadFile(HANDLE h, void* data, DWORD size, DWORD* read, void* overlapped) {
  return ScriptedPort::Current().ReadFile(h, data, size, read, overlapped);
}
BOOL GetCommModemStatus(HANDLE h, DWORD* status) {
  return ScriptedPort::Current().GetCommModemStatus(h, status);
}
DWORD GetLastError() { return ScriptedPort::Current().GetLastError(); }
BOOL CloseHandle(HANDLE h) { return ScriptedPort::Current().CloseHandle(h); }
BOOL ClearCommError(HANDLE h, DWORD* errors, COMSTAT* stat) {
  return ScriptedPort::Current().ClearCommError(h, errors, stat);
}
void Sleep(DWORD ms) { ScriptedPort::Current().Sleep(ms); }
// The library's monotonic clock is the virtual clock, so any time the library measures agrees with
// the test's Now().
std::int64_t MonotonicNanos() { return ScriptedPort::Current().Now(); }

}  // namespace pelcor::os
