// Whether another program holds the port that stands for COMn, asked before
// the command opens it: a path that leads to somebody's terminal (a
// pseudo-terminal that went to a new shell once its simulator ended) or to a
// port that another program works on would take the command's bytes as
// input. Linux finds the holders in /proc (linux_holders.cpp); Windows opens
// a port for one program only, so there are none to find there
// (windows_holders.cpp).
#ifndef PELCOR_TOOLS_PORTS_PORT_HOLDERS_H
#define PELCOR_TOOLS_PORTS_PORT_HOLDERS_H

#include <string>

namespace pelcor::cli {

// Who else holds COMn's path open, or its lock, e.g. "/dev/pts/4 (from
// PELCOR_COM2) is open in 18623 (bash)"; empty when no other process does
// that this user may see. The process that made a pseudo-terminal and
// holds its other end (`pelcor sim`) does not count. One walk through the
// system's processes.
std::string OtherHolders(int port);

}  // namespace pelcor::cli

#endif
