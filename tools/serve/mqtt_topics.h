// The text of `pelcor serve --mqtt`: its topics under pelcor/<name>/, what a
// command's topic and payload ask for, and the line that answers it. Pure
// text, no broker: the bridge (mqtt_bridge.cpp) sends and receives it.
#ifndef PELCOR_TOOLS_SERVE_MQTT_TOPICS_H
#define PELCOR_TOOLS_SERVE_MQTT_TOPICS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/serve/gateway.h"

namespace pelcor::serve {

// A command's payload longer than this is not read.
inline constexpr std::size_t kMostPayloadBytes = 64;

// Whether `name` can stand as one level of a topic: not empty, and without
// the separator or the wildcards of topic filters.
bool NameFitsTopics(const std::string& name);

// "pelcor/<name>/status": the gateway itself, online or offline.
std::string GatewayTopic(const std::string& name);
// "pelcor/<name>/com<p>/<leaf>".
std::string PortTopic(const std::string& name, int port,
                      const std::string& leaf);
// The filters that the gateway subscribes to for its commands.
std::vector<std::string> CommandFilters(const std::string& name);

// A command's topic, pelcor/<name>/com<p>/<write>: the port (any number
// after "com"; the gateway judges whether it serves it) and the write.
struct CommandTopic {
  int port = 0;
  WriteKind kind = WriteKind::kClear;
};
std::optional<CommandTopic> ParseCommandTopic(const std::string& name,
                                              std::string_view topic);

// What a command's payload asks for: a value to submit, or the reason it is
// refused at once. `shown` is the value as the result names it.
struct CommandValue {
  bool taken = false;
  std::int32_t value = 0;
  std::string shown;
  std::string refusal;  // when not taken
};
CommandValue ParseCommandValue(WriteKind kind, std::string_view payload);

// "set/position 1000: done"; without the value for a reset.
std::string ResultText(WriteKind kind, const std::string& shown,
                       const std::string& outcome);

}  // namespace pelcor::serve

#endif
