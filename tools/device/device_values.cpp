// The device's speeds, checked and in words (device_values.h).
#include "tools/device/device_values.h"

#include <array>
#include <iterator>

namespace pelcor::cli {

bool IsDeviceSpeed(std::int64_t speed) {
  // An exact search of kDeviceSpeeds. The 64-bit parameter lets wider values be checked; they
  // never match.
  return std::find(std::begin(kDeviceSpeeds), std::end(kDeviceSpeeds), speed) !=
         std::end(kDeviceSpeeds);
}

std::string SpeedList(std::span<const std::int32_t> speeds) {
  std::string text;
  for (std::size_t i = 0; i < speeds.size(); ++i) {
    // A comma goes before each item but the first, and " and " before the last: {9600, 19200,
    // 4800} gives "9600, 19200 and 4800". One item gets no separator, and none gives "".
    if (i != 0) text += i + 1 == speeds.size() ? " and " : ", ";
    text += std::to_string(speeds[i]);
  }
  return text;
}

const std::string& DeviceSpeedsText() {
  static const std::string text = [] {
    std::array<std::int32_t, std::size(kDeviceSpeeds)> slowest_first{};
    std::copy(std::begin(kDeviceSpeeds), std::end(kDeviceSpeeds),
              slowest_first.begin());
    std::sort(slowest_first.begin(), slowest_first.end());
    return SpeedList(slowest_first);
  }();
  return text;
}

}  // namespace pelcor::cli
