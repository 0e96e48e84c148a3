// Whether another program holds COMn, on Windows (port_holders.h): a port
// there opens for one program at a time, so one that another program holds
// does not open for the library either, and InitComm says so.
#include "tools/ports/port_holders.h"

namespace pelcor::cli {

std::string OtherHolders(int) { return ""; }

}  // namespace pelcor::cli
