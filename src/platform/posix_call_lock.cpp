// The call lock (call_lock.h) over POSIX threads: a ticket lock, a mutex and
// a condition variable with their static initialisers. A plain mutex would
// do for exclusion, but glibc's lets the thread that just gave it back take
// it again before a woken waiter runs, so a host thread polling flat out
// could keep another out for as long as it polls.
#include <pthread.h>

#include <cstdint>

#include "platform/call_lock.h"

namespace pelcor::os {

namespace {

constinit pthread_mutex_t gate = PTHREAD_MUTEX_INITIALIZER;
constinit pthread_cond_t turn_moved = PTHREAD_COND_INITIALIZER;
// Tickets wrap around; only equality is asked of them.
constinit std::uint32_t next_ticket = 0;
constinit std::uint32_t now_serving = 0;

}  // namespace

void EnterCallLock() {
  pthread_mutex_lock(&gate);
  const std::uint32_t mine = next_ticket++;
  while (mine != now_serving) pthread_cond_wait(&turn_moved, &gate);
  pthread_mutex_unlock(&gate);
}

void LeaveCallLock() {
  pthread_mutex_lock(&gate);
  ++now_serving;
  pthread_mutex_unlock(&gate);
  // Every waiter checks whether its ticket came up; at most four host
  // threads wait here in any use this library sees.
  pthread_cond_broadcast(&turn_moved);
}

}  // namespace pelcor::os
