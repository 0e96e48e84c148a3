// The call lock: every exported function holds it for the whole of its call,
// so that calls from several threads of a host run one after the other. The
// shared transmit and receive areas and the line settings then never carry
// two calls' bytes at once, whichever ports the calls name.
//
// The lock is served first come, first served: a thread that calls again
// the moment its call ends queues behind those already waiting, so no
// caller waits longer than the calls queued before it take, each bounded by
// its link timeouts. It is plain data with constant initialisation (no
// set-up at load, nothing to tear down at unload) and not recursive: a call
// made while the same thread holds it waits for itself for ever, so nothing
// inside the library takes it but the exports.
#ifndef PELCOR_PLATFORM_CALL_LOCK_H
#define PELCOR_PLATFORM_CALL_LOCK_H

namespace pelcor::os {

// Waits for the calling thread's turn and takes the lock.
void EnterCallLock();
// Gives the lock to the thread that has waited longest.
void LeaveCallLock();

// Holds the call lock for its lifetime.
class CallLockHeld {
 public:
  CallLockHeld() { EnterCallLock(); }
  ~CallLockHeld() { LeaveCallLock(); }
  CallLockHeld(const CallLockHeld&) = delete;
  CallLockHeld& operator=(const CallLockHeld&) = delete;
};

}  // namespace pelcor::os

#endif
