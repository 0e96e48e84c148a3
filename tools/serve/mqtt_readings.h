// What `pelcor serve --mqtt` tells the broker of each port's readings: the
// differences between the gateway's latest snapshot and what the broker was
// last told, the count again at every heartbeat, and all of it again on a
// new connection. It never publishes a count that is not fresh.
#ifndef PELCOR_TOOLS_SERVE_MQTT_READINGS_H
#define PELCOR_TOOLS_SERVE_MQTT_READINGS_H

#include <cstdint>
#include <functional>
#include <string>

#include "tools/serve/gateway.h"

namespace pelcor::serve {

class ReadingsTeller {
 public:
  // Publishes `payload`, retained, on com<port>/<leaf>; false when it was not
  // taken, which leaves it to be told the next time.
  using Publish = std::function<bool(int port, const char* leaf,
                                     const std::string& payload)>;

  explicit ReadingsTeller(int heartbeat_s)
      : heartbeat_ms_(heartbeat_s * 1000) {}

  void Forget();  // the broker knows nothing: a new connection
  // `now_ms` on the steady clock, as the snapshot's count_read_ms.
  void Tell(const Snapshot& s, std::int64_t now_ms, const Publish& publish);

 private:
  struct Told {
    bool status = false;
    bool online = false;
    std::int64_t since_unix_ms = 0;
    bool count = false;
    std::int32_t count_value = 0;
    std::int64_t count_at_ms = 0;
    bool compare = false;
    bool compare_value = false;
  };
  const std::int64_t heartbeat_ms_;
  Told told_[kPorts];
};

}  // namespace pelcor::serve

#endif
