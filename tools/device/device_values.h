// The values the device takes, as the commands check them and name them in
// their messages: its eight speeds and the speed every port opens at (the
// line's facts, base/line_facts.h), and its count multipliers.
#ifndef PELCOR_TOOLS_DEVICE_DEVICE_VALUES_H
#define PELCOR_TOOLS_DEVICE_DEVICE_VALUES_H

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "base/line_facts.h"

namespace pelcor::cli {

// The device's speeds in bit/s, in the order of the line's facts (fastest
// first).
#define PELCOR_TOOLS_SPEED_OF(speed, code) speed,
inline constexpr std::int32_t kDeviceSpeeds[] = {
    PELCOR_LINE_SPEEDS(PELCOR_TOOLS_SPEED_OF)};
#undef PELCOR_TOOLS_SPEED_OF
inline constexpr std::int32_t kOpeningSpeed = PELCOR_OPENING_SPEED;
inline constexpr std::int32_t kSlowestSpeed = PELCOR_SLOWEST_SPEED;
inline constexpr std::int32_t kFastestSpeed =
    *std::max_element(std::begin(kDeviceSpeeds), std::end(kDeviceSpeeds));

inline constexpr const char* kMultipliers = "0, 1, 2 and 4";

bool IsDeviceSpeed(std::int64_t speed);
// Speeds as a list in words, in the order given: "9600, 19200 and 4800".
std::string SpeedList(std::span<const std::int32_t> speeds);
// The device's speeds in words, slowest first: "1200, 2400, ... and 115200".
const std::string& DeviceSpeedsText();

}  // namespace pelcor::cli

#endif
