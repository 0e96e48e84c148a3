// The processes that hold a device open on Linux, from /proc
// (linux_holders.cpp): each process's descriptors that lead to the device,
// and the flock on its node that the library takes for exclusive use. The
// command asks only whether there are any (port_holders.h); `pelcor doctor`
// says who they are and what to do about each.
#ifndef PELCOR_TOOLS_PORTS_LINUX_HOLDERS_H
#define PELCOR_TOOLS_PORTS_LINUX_HOLDERS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace pelcor::cli {

struct PortHolder {
  long pid = 0;
  std::string name;         // /proc/PID/comm
  bool holds_lock = false;  // the flock that the library takes
  bool made_it = false;     // holds the pseudo-terminal's other end too
};
struct PortHolders {
  std::vector<PortHolder> list;
  bool hidden = false;  // some processes' descriptors could not be read
};
// The processes other than this one that have the device `device` (as
// stat gives it) open, or hold a flock on its node.
PortHolders FindHolders(const struct stat& device);
// The holders that did not make the device, as "18623 (bash), 18700
// (pelcor)"; empty when there are none.
std::string OthersText(const PortHolders& holders);
// What a holder named `name` is, when it is a known kind (a serial console,
// a modem manager...), with how to keep it off the tty `tty`; else empty.
std::string WhatHolderIs(const std::string& name, const std::string& tty);
bool IsPseudoTerminal(dev_t rdev);

}  // namespace pelcor::cli

#endif
