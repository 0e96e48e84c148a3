// The serial services of serial.h for both kinds of port: a path that names
// a serial device server (net_port.h) opens a network port, anything else
// the machine's own port (local_serial.h); every later call goes where its
// handle came from. Both kinds report their errors through the one
// GetLastError, so the layers above never tell them apart.
#include "platform/local_serial.h"
#include "platform/net_port.h"
#include "platform/serial.h"
#include "platform/server_address.h"

namespace pelcor::os {

namespace {

// Room for a configured path: a device's path or a server's URL.
constexpr std::size_t kPathRoom = 512;

}  // namespace

HANDLE CreateFileA(const char* name, DWORD access, DWORD share_mode,
                   void* security, DWORD disposition, DWORD flags,
                   HANDLE template_file) {
  char room[kPathRoom];
  const char* path = local::ConfiguredPath(name, room, sizeof room);
  if (net::NamesServer(path)) return net::Open(path);
  return local::CreateFileA(name, access, share_mode, security, disposition,
                            flags, template_file);
}

BOOL GetCommState(HANDLE h, DCB* dcb) {
  return net::IsNetHandle(h) ? net::GetState(h, dcb)
                             : local::GetCommState(h, dcb);
}

BOOL SetCommState(HANDLE h, DCB* dcb) {
  return net::IsNetHandle(h) ? net::SetState(h, *dcb)
                             : local::SetCommState(h, dcb);
}

// A network port waits for no communication events and has no queues of
// the driver's to size: it takes both requests as they are.
BOOL SetCommMask(HANDLE h, DWORD mask) {
  return net::IsNetHandle(h) ? net::Usable(h) : local::SetCommMask(h, mask);
}

BOOL SetupComm(HANDLE h, DWORD in_queue, DWORD out_queue) {
  return net::IsNetHandle(h) ? net::Usable(h)
                             : local::SetupComm(h, in_queue, out_queue);
}

BOOL SetCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts) {
  return net::IsNetHandle(h) ? net::SetTimeouts(h, *timeouts)
                             : local::SetCommTimeouts(h, timeouts);
}

BOOL PurgeComm(HANDLE h, DWORD flags) {
  return net::IsNetHandle(h) ? net::Purge(h, flags)
                             : local::PurgeComm(h, flags);
}

BOOL WriteFile(HANDLE h, const void* data, DWORD size, DWORD* written,
               void* overlapped) {
  return net::IsNetHandle(h)
             ? net::Write(h, data, size, written, overlapped)
             : local::WriteFile(h, data, size, written, overlapped);
}

BOOL ReadFile(HANDLE h, void* data, DWORD size, DWORD* read, void* overlapped) {
  return net::IsNetHandle(h) ? net::Read(h, data, size, read, overlapped)
                             : local::ReadFile(h, data, size, read, overlapped);
}

BOOL GetCommModemStatus(HANDLE h, DWORD* status) {
  return net::IsNetHandle(h) ? net::ModemStatus(h, status)
                             : local::GetCommModemStatus(h, status);
}

BOOL ClearCommError(HANDLE h, DWORD* errors, COMSTAT* stat) {
  return net::IsNetHandle(h) ? net::Queues(h, errors, stat)
                             : local::ClearCommError(h, errors, stat);
}

BOOL CloseHandle(HANDLE h) {
  return net::IsNetHandle(h) ? net::Close(h) : local::CloseHandle(h);
}

}  // namespace pelcor::os
