// The readings as `pelcor serve --mqtt` publishes them (mqtt_readings.h).
#include "tools/serve/mqtt_readings.h"

namespace pelcor::serve {

namespace {

// A count is fresh when the device sent it at the last poll or so: within
// two poll intervals and a second (a slow cycle is not taken for silence).
bool Fresh(const PortReading& r, int interval_ms, std::int64_t now_ms) {
  return r.have_count && now_ms - r.count_read_ms <= 2 * interval_ms + 1000;
}

}  // namespace

void ReadingsTeller::Forget() {
  for (Told& t : told_) t = Told{};
}

void ReadingsTeller::Tell(const Snapshot& s, std::int64_t now_ms,
                          const Publish& publish) {
  for (int i = 0; i < kPorts; ++i) {
    const PortReading& r = s.port[i];
    Told& t = told_[i];
    const int port = i + 1;
    // Nothing is known of a port before its first poll.
    if (!r.served || r.since_unix_ms == 0) continue;
    const bool online = r.opened && r.answering;
    // `since` first, so that whoever reads it on a change of status finds
    // it already right.
    if ((!t.status || t.online != online ||
         t.since_unix_ms != r.since_unix_ms) &&
        publish(port, "since", IsoTime(r.since_unix_ms)) &&
        publish(port, "status", online ? "online" : "offline")) {
      t.status = true;
      t.online = online;
      t.since_unix_ms = r.since_unix_ms;
    }
    // A device that went silent keeps its last count on the broker, but it
    // is not published again as if it were new.
    if (online && Fresh(r, s.interval_ms, now_ms) &&
        (!t.count || t.count_value != r.count ||
         now_ms - t.count_at_ms >= heartbeat_ms_) &&
        publish(port, "count", std::to_string(r.count))) {
      t.count = true;
      t.count_value = r.count;
      t.count_at_ms = now_ms;
    }
    if (r.compare_known && (!t.compare || t.compare_value != r.compare) &&
        publish(port, "compare", r.compare ? "1" : "0")) {
      t.compare = true;
      t.compare_value = r.compare;
    }
  }
}

}  // namespace pelcor::serve
