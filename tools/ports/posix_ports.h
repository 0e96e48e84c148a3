// The path that stands for COMn on POSIX systems, as the library's backend
// finds it (one source for both: platform/posix_port_names.h): the one in
// PELCOR_COMn when that is set and not empty, else /dev/ttyS(n-1); and
// whether it came from the variable.
#ifndef PELCOR_TOOLS_PORTS_POSIX_PORTS_H
#define PELCOR_TOOLS_PORTS_POSIX_PORTS_H

#include <string>

namespace pelcor::cli {

std::string PortVariable(int port);
std::string PortPath(int port);
bool PortPathFromVariable(int port);

}  // namespace pelcor::cli

#endif
