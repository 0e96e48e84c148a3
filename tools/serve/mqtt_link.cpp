// Publishing through the shared MQTT client (mqtt_link.h).
#include "tools/serve/mqtt_link.h"

#include <mosquitto.h>

#include <mutex>

namespace pelcor::serve {

bool MqttLink::Publish(const std::string& topic, const std::string& payload,
                       bool retain, int most_unacked) {
  std::shared_lock<std::shared_mutex> hold(lock_);
  if (client_ == nullptr) return false;
  if (unacked_.fetch_add(1) >= most_unacked) {
    unacked_.fetch_sub(1);
    return false;
  }
  const int rc = mosquitto_publish(client_, nullptr, topic.c_str(),
                                   static_cast<int>(payload.size()),
                                   payload.data(), /*qos=*/1, retain);
  // Without a connection the message is kept all the same, and counted
  // until the broker acknowledges it after the next connect.
  if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
    unacked_.fetch_sub(1);
    return false;
  }
  return true;
}

void MqttLink::Acknowledged() { unacked_.fetch_sub(1); }

void MqttLink::Close() {
  std::unique_lock<std::shared_mutex> hold(lock_);
  client_ = nullptr;
}

}  // namespace pelcor::serve
