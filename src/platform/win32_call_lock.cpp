// The call lock (call_lock.h) over a slim reader/writer lock and a condition
// variable of KERNEL32, both statically initialised: nothing to set up in
// the entry routine and no import beyond KERNEL32. A ticket on top makes it
// first come, first served, which the SRW lock alone does not promise.
#include <windows.h>

#include <cstdint>

#include "platform/call_lock.h"

namespace pelcor::os {

namespace {

constinit SRWLOCK gate = SRWLOCK_INIT;
constinit CONDITION_VARIABLE turn_moved = CONDITION_VARIABLE_INIT;
// Tickets wrap around; only equality is asked of them.
constinit std::uint32_t next_ticket = 0;
constinit std::uint32_t now_serving = 0;

}  // namespace

void EnterCallLock() {
  AcquireSRWLockExclusive(&gate);
  const std::uint32_t mine = next_ticket++;
  while (mine != now_serving) {
    SleepConditionVariableSRW(&turn_moved, &gate, INFINITE, 0);
  }
  ReleaseSRWLockExclusive(&gate);
}

void LeaveCallLock() {
  AcquireSRWLockExclusive(&gate);
  ++now_serving;
  ReleaseSRWLockExclusive(&gate);
  WakeAllConditionVariable(&turn_moved);
}

}  // namespace pelcor::os
