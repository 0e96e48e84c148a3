// The MQTT client as the threads of `pelcor serve --mqtt` share it: publishing
// at QoS 1 with a bound on what waits for the broker's acknowledgement, and
// whether the broker is connected. A write's result may be published after
// the bridge is gone (the device thread outlives it), so the bridge hands
// out a shared_ptr to this and closes it before the client is destroyed.
#ifndef PELCOR_TOOLS_SERVE_MQTT_LINK_H
#define PELCOR_TOOLS_SERVE_MQTT_LINK_H

#include <atomic>
#include <shared_mutex>
#include <string>

struct mosquitto;

namespace pelcor::serve {

class MqttLink {
 public:
  explicit MqttLink(mosquitto* client) : client_(client) {}

  // Handed to libmosquitto, which sends it or, without a connection, keeps
  // it for the next one; false when refused, when `most_unacked` messages
  // already wait for their acknowledgement, or after Close().
  bool Publish(const std::string& topic, const std::string& payload,
               bool retain, int most_unacked);
  void Acknowledged();  // the broker took one
  int unacked() const { return unacked_.load(); }

  // From here on Publish() does nothing; returns once those under way are
  // done.
  void Close();

  std::atomic<bool> connected{false};
  std::atomic<unsigned> connections{0};  // made so far

 private:
  std::shared_mutex lock_;  // shared while publishing, unique to close
  mosquitto* client_;
  std::atomic<int> unacked_{0};
};

}  // namespace pelcor::serve

#endif
