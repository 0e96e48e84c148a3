// The exported functions. Each runs whole while holding the call lock
// (platform/call_lock.h), so that calls from several threads of a host queue
// and run one after the other: the transmit and receive areas and the line
// settings are shared by all ports. Nothing below the exports takes the lock,
// so ChangeBaud's own change of the PC side's speed does not take it twice.
//
// Each refuses a port number outside 1 to 4, or a
// port that is not open, before anything reaches the operating system: a slot
// that is not open holds zero or a closed handle that the system may since
// have given to another file of the host. The refused result is fixed per
// function (pelcor.h lists them).
#include "device/operations.h"
#include "link/port_table.h"
#include "pelcor.h"
#include "platform/call_lock.h"
#include "platform/serial.h"

namespace {

using pelcor::link::PortIsOpen;
using pelcor::os::CallLockHeld;
namespace device = pelcor::device;
namespace link = pelcor::link;

// Runs `op` on an open port, else gives `refused`; holds the call lock for
// both, since another thread's InitComm or CloseComm changes what is open.
template <typename Op>
int32_t OnOpenPort(int32_t port, int32_t refused, Op op) {
  const CallLockHeld held;
  return PortIsOpen(port) ? op() : refused;
}

// The senses differ from export to export; each says what its 1 means.
int32_t RefusedUnless(bool accepted) { return accepted ? 0 : 1; }
int32_t NotConfirmedUnless(bool confirmed) { return confirmed ? 0 : 1; }
int32_t AnsweredIf(bool answered) { return answered ? 1 : 0; }

}  // namespace

extern "C" {

int32_t PELCOR_CALL ReadPosition(int32_t PortNumber) {
  return OnOpenPort(PortNumber, 0,
                    [&] { return device::ReadPosition(PortNumber); });
}

int32_t PELCOR_CALL ResetCounter(int32_t PortNumber) {
  return OnOpenPort(PortNumber, 1, [&] {
    device::ResetCounter(PortNumber);
    return 0;
  });
}

int32_t PELCOR_CALL Initialize(int32_t PortNumber, int32_t SetupByte,
                               int32_t SetupValue) {
  return OnOpenPort(PortNumber, 1, [&] {
    device::Initialize(PortNumber, SetupByte, SetupValue);
    return 0;
  });
}

int32_t PELCOR_CALL SetMultiplier(int32_t PortNumber, int32_t Multiplier) {
  return OnOpenPort(PortNumber, 1, [&] {
    return RefusedUnless(device::SetMultiplier(PortNumber, Multiplier));
  });
}

int32_t PELCOR_CALL SetPosition(int32_t PortNumber, int32_t Value) {
  return OnOpenPort(PortNumber, 1, [&] {
    device::SetPosition(PortNumber, Value);
    return 0;
  });
}

int32_t PELCOR_CALL Ping(int32_t PortNumber) {
  return OnOpenPort(PortNumber, 0,
                    [&] { return AnsweredIf(device::Ping(PortNumber)); });
}

int32_t PELCOR_CALL SetCompare(int32_t PortNumber, int32_t Value) {
  return OnOpenPort(PortNumber, 1, [&] {
    device::SetCompare(PortNumber, Value);
    return 0;
  });
}

int32_t PELCOR_CALL PassedCompare(int32_t PortNumber) {
  return OnOpenPort(PortNumber,
                    static_cast<int32_t>(pelcor::os::kInvalidHandleError),
                    [&] { return device::PassedCompare(PortNumber); });
}

int32_t PELCOR_CALL EnableIndex(int32_t PortNumber) {
  return OnOpenPort(PortNumber, 1, [&] {
    return NotConfirmedUnless(device::EnableIndex(PortNumber));
  });
}

int32_t PELCOR_CALL DisableIndex(int32_t PortNumber) {
  return OnOpenPort(PortNumber, 1, [&] {
    return NotConfirmedUnless(device::DisableIndex(PortNumber));
  });
}

int32_t PELCOR_CALL InitComm(int32_t PortNumber) {
  const CallLockHeld held;
  return link::InitComm(PortNumber);
}

int32_t PELCOR_CALL CloseComm(int32_t PortNumber) {
  // Closing what is not open does nothing; the result is 0 either way.
  return OnOpenPort(PortNumber, 0, [&] {
    link::CloseComm(PortNumber);
    return 0;
  });
}

int32_t PELCOR_CALL ChangeLocalBaudRate(int32_t PortNumber, int32_t BaudRate) {
  return OnOpenPort(PortNumber, 1, [&] {
    link::ChangeLocalBaudRate(PortNumber, BaudRate);
    return 0;
  });
}

int32_t PELCOR_CALL ChangeBaud(int32_t PortNumber, int32_t BaudRate) {
  return OnOpenPort(PortNumber, 1, [&] {
    return RefusedUnless(device::ChangeBaud(PortNumber, BaudRate));
  });
}

}  // extern "C"
