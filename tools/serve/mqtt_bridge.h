// `pelcor serve --mqtt`: the readings published to an MQTT broker
// (libmosquitto) under pelcor/<name>/com<p>/, and writes taken from it, in
// threads of its own that never call the library. docs/serve.md has the
// topics.
#ifndef PELCOR_TOOLS_SERVE_MQTT_BRIDGE_H
#define PELCOR_TOOLS_SERVE_MQTT_BRIDGE_H

#include <memory>
#include <string>

#include "tools/serve/gateway.h"

namespace pelcor::serve {

struct MqttOptions {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string name;      // the gateway's name in the topics
  int heartbeat_s = 10;  // the count is published at least this often
  std::string user;      // log in when not empty
  std::string password;
  std::string cafile;  // TLS when not empty: the broker's CA
};

class MqttBridge {
 public:
  // Started (it connects, and reconnects, in the background), or null with
  // the reason in *error.
  static std::unique_ptr<MqttBridge> Start(Gateway& gateway,
                                           const MqttOptions& options,
                                           std::string* error);
  virtual ~MqttBridge() = default;  // publishes offline, disconnects
};

}  // namespace pelcor::serve

#endif
