// `pelcor serve`'s device thread: the one thread that calls the library.
// It opens the served ports, polls each device on a fixed schedule, makes
// the writes that clients hand over between polls, and publishes what it
// read to the gateway.
#ifndef PELCOR_TOOLS_SERVE_DEVICE_THREAD_H
#define PELCOR_TOOLS_SERVE_DEVICE_THREAD_H

#include <cstdint>
#include <vector>

#include "tools/serve/gateway.h"

namespace pelcor::serve {

struct ServedPort {
  int port = 1;               // 1 to 4
  std::int32_t speed = 9600;  // the device's speed
  bool force = false;         // served even while another program holds it open
};

// Runs until gateway.Stop(), then closes the ports. A port that will not
// open is tried again every second, and so is one whose device has not
// answered for a second (closed and opened afresh). A device that stops
// answering is marked so at the first poll it misses, and its count is
// kept as it was, with its age.
void RunDevices(Gateway& gateway, const std::vector<ServedPort>& ports,
                int interval_ms);

}  // namespace pelcor::serve

#endif
