// The host of the threads test under Wine: drives simulated devices on
// several ports through Pelcor.DLL from several Windows threads at once, one
// thread a port, so that the test can tell whether calls on different ports
// keep out of each other's way.
//
//   win_threads_host <run ms> <role>:<port>:<value> ...
//
//   read:P:V     the device on COM<P> is preset to V first, before any
//                thread starts; then its thread calls ReadPosition(P) again
//                and again;
//   preset:P:V   its thread calls SetPosition(P, V) again and again;
//   compare:P:V  its thread calls SetCompare(P, V) again and again.
//
// Once it has printed "ready" and read a line back, it opens every port, and
// at the end closes them, from the main thread. The threads start together
// and stop calling once the run time has passed. A writer sends its next
// sequence as soon as the last one has had time to leave the line at 9600
// bit/s: a host that outran the line would only fill its output queue. Once
// the threads have ended, every call is printed,
// "<call> = <result> @ <start> <end>", the times as FILETIME ticks of the
// system clock (which Wine reads from the Linux one), so that the test can
// tell whether the machine stalled during that very call.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pelcor.h"
#include "win_host_lines.h"

namespace {

struct Call {
  std::int32_t result;
  unsigned long long start, end;
};

void Print(const char* call, const Call& c) {
  // In hexadecimal halves: not every C runtime's printf knows %llu.
  std::printf("%s = %ld @ 0x%08lx%08lx 0x%08lx%08lx\n", call,
              static_cast<long>(c.result),
              static_cast<unsigned long>(c.start >> 32),
              static_cast<unsigned long>(c.start & 0xFFFFFFFF),
              static_cast<unsigned long>(c.end >> 32),
              static_cast<unsigned long>(c.end & 0xFFFFFFFF));
}

std::int32_t Read(std::int32_t port, std::int32_t) {
  return ReadPosition(port);
}
std::int32_t Preset(std::int32_t port, std::int32_t value) {
  return SetPosition(port, value);
}
std::int32_t Compare(std::int32_t port, std::int32_t value) {
  return SetCompare(port, value);
}

struct Kind {
  const char* role;
  const char* name;  // the export, as printed
  bool with_value;   // whether the value is an argument of the call
  std::int32_t (*call)(std::int32_t port, std::int32_t value);
  // A pause after each call, in ms: how long the sequence takes on the line
  // at 9600 bit/s, ten bits a byte, rounded up (12 and 8 bytes).
  DWORD pause_ms;
};

constexpr Kind kKinds[] = {
    {"read", "ReadPosition", false, Read, 0},
    {"preset", "SetPosition", true, Preset, 13},
    {"compare", "SetCompare", true, Compare, 9},
};

// Enough for any run: a call takes at least a millisecond or so.
constexpr std::size_t kMaxCalls = 20000;

struct Thread {
  const Kind* kind = nullptr;
  std::int32_t port = 0;
  std::int32_t value = 0;
  unsigned long long until = 0;
  HANDLE go = nullptr;
  std::vector<Call> calls;
  char text[64] = {};  // the call as printed
};

DWORD WINAPI Run(LPVOID arg) {
  Thread& t = *static_cast<Thread*>(arg);
  ::WaitForSingleObject(t.go, INFINITE);
  while (t.calls.size() < kMaxCalls) {
    Call c{};
    c.start = Now();
    if (c.start >= t.until) break;
    c.result = t.kind->call(t.port, t.value);
    c.end = Now();
    t.calls.push_back(c);
    if (t.kind->pause_ms) ::Sleep(t.kind->pause_ms);
  }
  return 0;
}

// "<role>:<port>:<value>", the value in C's notation (0x... for hex).
bool Parse(const char* arg, Thread& t) {
  const char* colon = std::strchr(arg, ':');
  if (colon == nullptr) return false;
  for (const Kind& k : kKinds) {
    if (std::strlen(k.role) == static_cast<std::size_t>(colon - arg) &&
        std::strncmp(arg, k.role, colon - arg) == 0) {
      t.kind = &k;
    }
  }
  char* end = nullptr;
  t.port = static_cast<std::int32_t>(std::strtol(colon + 1, &end, 10));
  if (t.kind == nullptr || *end != ':') return false;
  t.value = static_cast<std::int32_t>(std::strtoul(end + 1, &end, 0));
  if (*end != '\0') return false;
  if (t.kind->with_value) {
    std::snprintf(t.text, sizeof t.text, "%s(%ld, 0x%lx)", t.kind->name,
                  static_cast<long>(t.port),
                  static_cast<unsigned long>(t.value));
  } else {
    std::snprintf(t.text, sizeof t.text, "%s(%ld)", t.kind->name,
                  static_cast<long>(t.port));
  }
  return true;
}

// A call from the main thread, printed at once.
void Alone(const char* text, std::int32_t result, unsigned long long start) {
  Print(text, Call{result, start, Now()});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <run ms> <role>:<port>:<value> ...\n",
                 argv[0]);
    return 2;
  }
  const unsigned long long run_ticks =
      std::strtoull(argv[1], nullptr, 10) * 10000;  // 100 ns ticks
  std::vector<Thread> threads(argc - 2);
  for (int i = 2; i < argc; ++i) {
    if (!Parse(argv[i], threads[i - 2])) {
      std::fprintf(stderr, "not a role: %s\n", argv[i]);
      return 2;
    }
    threads[i - 2].calls.reserve(kMaxCalls);
  }

  // The test links the ports to its devices once this session of Wine has
  // laid out its own (which relinks any COM port it finds on the machine):
  // it waits for this line and answers with one of its own.
  std::printf("ready\n");
  std::fflush(stdout);
  char text[64];
  if (std::fgets(text, sizeof text, stdin) == nullptr) return 2;
  for (Thread& t : threads) {
    std::snprintf(text, sizeof text, "InitComm(%ld)",
                  static_cast<long>(t.port));
    const unsigned long long start = Now();
    Alone(text, InitComm(t.port), start);
  }
  for (Thread& t : threads) {
    if (t.kind->call != Read) continue;
    std::snprintf(text, sizeof text, "SetPosition(%ld, 0x%lx)",
                  static_cast<long>(t.port),
                  static_cast<unsigned long>(t.value));
    const unsigned long long start = Now();
    Alone(text, SetPosition(t.port, t.value), start);
  }
  std::fflush(stdout);

  const HANDLE go = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<HANDLE> handles;
  for (Thread& t : threads) {
    t.go = go;
    const HANDLE h = ::CreateThread(nullptr, 0, Run, &t, 0, nullptr);
    if (h == nullptr) {
      std::printf("CreateThread failed: error %lu\n", ::GetLastError());
      return 1;
    }
    handles.push_back(h);
  }
  const unsigned long long until = Now() + run_ticks;
  for (Thread& t : threads) t.until = until;
  ::SetEvent(go);
  ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                           TRUE, INFINITE);
  for (HANDLE h : handles) ::CloseHandle(h);
  ::CloseHandle(go);

  for (const Thread& t : threads) {
    for (const Call& c : t.calls) Print(t.text, c);
  }
  for (Thread& t : threads) {
    std::snprintf(text, sizeof text, "CloseComm(%ld)",
                  static_cast<long>(t.port));
    const unsigned long long start = Now();
    Alone(text, CloseComm(t.port), start);
  }
  return 0;
}
