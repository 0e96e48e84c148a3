// `pelcor serve`: a gateway that polls the devices on the ports it is given
// and serves their counts to other machines, over Modbus TCP and through an
// MQTT broker. One thread calls the library (device_thread.h); the servers
// read its latest readings and hand it their writes (gateway.h). This
// thread starts them, reports each device coming and going, and stops them
// all at Ctrl-C, at termination, or after --for.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/base/command_line.h"
#include "tools/base/console.h"
#include "tools/base/host_port.h"
#include "tools/device/device_values.h"
#include "tools/ports/port_hints.h"
#include "tools/ports/port_holders.h"
#include "tools/serve/device_thread.h"
#include "tools/serve/gateway.h"
#include "tools/serve/modbus_server.h"
#include "tools/serve/mqtt_bridge.h"
#include "tools/subcommands.h"

namespace pelcor::cli {

namespace {

using serve::Gateway;
using serve::PortReading;
using serve::ServedPort;

// The port that Serve adds to a --mqtt text naming a host alone, so that "broker" is read as
// "broker:1883".
constexpr int kMqttPort = 1883;

// Filled by the options in AddServeCommand and read once by Serve; the defaults here are the ones
// the help shows. A for_s of 0 means no time limit, and force is copied onto every ServedPort.
struct ServeOptions {
  std::vector<std::string> ports;
  int interval_ms = 50;
  std::string modbus;  // [HOST:]PORT
  std::string mqtt;    // HOST[:PORT]
  std::string name;
  int heartbeat_s = 10;
  bool allow_writes = false;
  std::string mqtt_user, mqtt_password_file, mqtt_cafile;
  double for_s = 0;
  bool force = false;
};

// "N" or "N:BAUD".
std::optional<ServedPort> ParseServedPort(const std::string& text) {
  // Example: "3:19200" has its colon at 1, so the port is 3 and the speed 19200. "3" has no colon,
  // find gives npos, substr(0, npos) is the whole text, and the speed keeps ServedPort's default.
  ServedPort p;
  const std::size_t colon = text.find(':');
  const auto port = ParseNumber(text.substr(0, colon));
  // Ports are 1-based here, from 1 to serve::kPorts; the Snapshot arrays index them from 0.
  if (!port || *port < 1 || *port > serve::kPorts) return std::nullopt;
  p.port = static_cast<int>(*port);
  if (colon != std::string::npos) {
    const auto speed = ParseNumber(text.substr(colon + 1));
    if (!speed || !IsDeviceSpeed(*speed)) return std::nullopt;
    p.speed = static_cast<std::int32_t>(*speed);
  }
  return p;
}

// The default MQTT name, used when --name is not given. Passing one byte less than the buffer
// leaves its last byte zero, so the text ends even if the name is cut short. A failed call or an
// empty name gives "pelcor".
std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
    return "pelcor";
  }
  return name;
}

// A line when a device starts or stops answering, or its port would not
// open.
void ReportChanges(const serve::Snapshot& was, const serve::Snapshot& now) {
  // Only served ports whose answering, opened or since_unix_ms differ from the last snapshot print
  // a line, so an unchanged port stays silent however often this runs.
  for (int i = 0; i < serve::kPorts; ++i) {
    const PortReading &a = was.port[i], &b = now.port[i];
    if (!b.served || (a.answering == b.answering && a.opened == b.opened &&
                      a.since_unix_ms == b.since_unix_ms)) {
      continue;
    }
    const std::string com = ComName(i + 1);
    // A port that did not open is first checked for other programs holding it, so that the user
    // learns of --force rather than only of the failure. Port i + 1 is the 1-based number for
    // array slot i.
    if (const std::string held = OtherHolders(i + 1);
        !b.opened && !held.empty()) {
      Say(
          Fmt("%s: not served while %s: the polls would be written into "
              "that program (--force serves it anyway); trying again every "
              "second",
              com.c_str(), held.c_str()));
    } else if (!b.opened) {
      Say(Fmt("%s: the port would not open (%s); trying again every second",
              com.c_str(), PortPlace(i + 1).c_str()));
    } else if (b.answering) {
      Say(Fmt("%s: the device answers (since %s)", com.c_str(),
              serve::IsoTime(b.since_unix_ms).c_str()));
    } else {
      Say(
          Fmt("%s: no answer from the device since %s; its last count is "
              "served as stale",
              com.c_str(), serve::IsoTime(b.since_unix_ms).c_str()));
    }
  }
}

// Every option is checked before anything starts, and a bad one returns kExitUsage with no thread
// running. After that, control always reaches the teardown at the end.
int Serve(const ServeOptions& o) {
  std::vector<ServedPort> ports;
  for (const std::string& text : o.ports) {
    const auto p = ParseServedPort(text);
    if (!p) {
      Complain(
          Fmt("--port %s: give a port 1 to 4, or PORT:BAUD with BAUD "
              "one of %s",
              text.c_str(), DeviceSpeedsText().c_str()));
      return kExitUsage;
    }
    // A port given twice is refused here, so the device thread never gets two entries for one
    // port.
    for (const ServedPort& q : ports) {
      if (q.port == p->port) {
        Complain(Fmt("--port %d is given twice", p->port));
        return kExitUsage;
      }
    }
    ports.push_back(*p);
    // --force applies to every port alike.
    ports.back().force = o.force;
  }
  serve::ModbusOptions modbus;
  if (!o.modbus.empty()) {
    // modbus.host's initial value is passed as the host to use when the text gives only a port.
    const auto a = ParseHostPort(o.modbus, modbus.host);
    if (!a) {
      Complain("--modbus " + o.modbus + ": give [HOST:]PORT");
      return kExitUsage;
    }
    modbus.host = a->host;
    modbus.port = a->port;
  }
  serve::MqttOptions mqtt;
  if (!o.mqtt.empty()) {
    // HOST[:PORT]: a text without a colon (or a bracketed IPv6 address
    // alone) is a host on the usual port.
    const bool host_only =
        o.mqtt.find(':') == std::string::npos || o.mqtt.back() == ']';
    const auto a =
        host_only ? ParseHostPort(o.mqtt + ":" + std::to_string(kMqttPort), "")
                  : ParseHostPort(o.mqtt, "");
    // With no default host, a text like ":1883" leaves the host empty and is refused. Port 0 is
    // refused as well, unlike --modbus, where 0 asks for a free port.
    if (!a || a->host.empty() || a->port == 0) {
      Complain("--mqtt " + o.mqtt + ": give HOST[:PORT]");
      return kExitUsage;
    }
    mqtt.host = a->host;
    mqtt.port = a->port;
    mqtt.name = o.name.empty() ? HostName() : o.name;
    mqtt.heartbeat_s = o.heartbeat_s;
    mqtt.user = o.mqtt_user;
    mqtt.cafile = o.mqtt_cafile;
    // Only the first line of the file is read, and an empty file fails getline and is refused. The
    // environment variable counts only when no file is given.
    if (!o.mqtt_password_file.empty()) {
      std::ifstream in(o.mqtt_password_file);
      if (!in || !std::getline(in, mqtt.password)) {
        Complain("--mqtt-password-file " + o.mqtt_password_file +
                 ": cannot read a password from it");
        return kExitUsage;
      }
    } else if (const char* p = std::getenv("PELCOR_MQTT_PASSWORD")) {
      mqtt.password = p;
    }
  }
  // At least one of the two servers must be asked for.
  if (o.modbus.empty() && o.mqtt.empty()) {
    Complain("give --modbus [HOST:]PORT, --mqtt HOST[:PORT], or both");
    return kExitUsage;
  }

  CatchInterrupts();
  Gateway gateway(o.interval_ms, o.allow_writes);
  // The thread holds gateway, ports and o by reference. These stay valid because every path after
  // this point reaches devices.join() before Serve returns. An early return added here would
  // destroy a joinable std::thread, and that calls std::terminate.
  std::thread devices(
      [&] { serve::RunDevices(gateway, ports, o.interval_ms); });
  // The servers start once the device thread has said which ports it serves.
  serve::Snapshot was = gateway.WaitNewer(0, 1000);
  std::unique_ptr<serve::ModbusServer> modbus_server;
  std::unique_ptr<serve::MqttBridge> mqtt_bridge;
  std::string error;
  // Once a server fails, status turns to kExitPort. MQTT is then not started, the loop is skipped,
  // and the teardown follows at once.
  int status = kExitOk;
  if (!o.modbus.empty()) {
    modbus_server = serve::ModbusServer::Start(gateway, modbus, &error);
    if (!modbus_server) {
      Complain("Modbus TCP on " + o.modbus + ": " + error);
      status = kExitPort;
    } else {
      // The address is printed with modbus_server->port() rather than modbus.port, so that a
      // requested port 0 shows the free port that was actually taken.
      Say(Fmt("Modbus TCP on %s:%d", modbus.host.c_str(),
              modbus_server->port()));
    }
  }
  if (status == kExitOk && !o.mqtt.empty()) {
    mqtt_bridge = serve::MqttBridge::Start(gateway, mqtt, &error);
    if (!mqtt_bridge) {
      Complain("MQTT broker " + o.mqtt + ": " + error);
      status = kExitPort;
    } else {
      Say(Fmt("MQTT to %s:%d under pelcor/%s/", mqtt.host.c_str(), mqtt.port,
              mqtt.name.c_str()));
    }
  }
  if (status == kExitOk) {
    std::string served;
    // Example: ports 1 and 3:19200 give "COM1 at 9600 bit/s, COM3 at 19200 bit/s" when 9600 is the
    // default speed.
    for (const ServedPort& p : ports) {
      served += (served.empty() ? "" : ", ") + ComName(p.port) + " at " +
                std::to_string(p.speed) + " bit/s";
    }
    Say(Fmt(
        "serving %s, polled every %d ms; writes %s. Ctrl-C ends.",
        served.c_str(), o.interval_ms,
        o.allow_writes ? "allowed" : "refused (--allow-writes allows them)"));
    std::fflush(stdout);
    const Clock::time_point start = Clock::now();
    // WaitNewer's short limit makes the loop check Interrupted() and the --for deadline regularly
    // even while no device changes. The time limit counts from here, after the servers have
    // started.
    while (!Interrupted() && (o.for_s == 0 || SecondsSince(start) < o.for_s)) {
      const serve::Snapshot now = gateway.WaitNewer(was.sequence, 100);
      ReportChanges(was, now);
      std::fflush(stdout);
      was = now;
    }
  }
  // Teardown goes in reverse: the servers go first, since they read the gateway and hand it
  // writes. The gateway then stops, which lets the device thread end, and only then is that thread
  // joined. Resetting a null pointer does nothing.
  mqtt_bridge.reset();
  modbus_server.reset();
  gateway.Stop();
  devices.join();
  return status;
}

}  // namespace

void AddServeCommand(CLI::App& app, int& exit_code) {
  // The options live in a shared_ptr because the callback, which outlives this function, reads
  // them when the subcommand runs. exit_code is captured by reference and must outlive the parse.
  auto o = std::make_shared<ServeOptions>();
  CLI::App* sub = app.add_subcommand(
      "serve",
      "serve the counts of the devices on the given ports to other "
      "machines, over Modbus TCP and through an MQTT broker");
  // Repeating --port appends to o->ports; Serve parses each entry and refuses duplicates.
  sub->add_option("-p,--port", o->ports,
                  "a port to serve, 1 to 4 for COM1 to COM4, with the "
                  "device's speed after a colon when not 9600 (3:19200); "
                  "repeat for more ports")
      ->required()
      ->type_name("N[:BAUD]");
  // The range is enforced at parse time, so Serve and the device thread never see an interval
  // below 10 ms.
  sub->add_option("--interval", o->interval_ms,
                  "poll every device this often, in ms (ports share one "
                  "line of calls: with several, each poll takes its turn)")
      ->check(CLI::Range(10, 60000))
      ->capture_default_str();
  sub->add_option("--modbus", o->modbus,
                  "serve Modbus TCP on [HOST:]PORT (127.0.0.1 unless a host "
                  "is given; 0.0.0.0: every address; port 0: a free one)")
      ->type_name("[HOST:]PORT");
  sub->add_option("--mqtt", o->mqtt,
                  "publish to the MQTT broker at HOST[:PORT] (port 1883 "
                  "unless given)")
      ->type_name("HOST[:PORT]");
  sub->add_option("--name", o->name,
                  "the gateway's name in the MQTT topics pelcor/NAME/com<p>/ "
                  "(default: this machine's host name)");
  sub->add_option("--heartbeat", o->heartbeat_s,
                  "publish each count at least this often, in seconds, even "
                  "when it does not change")
      ->check(CLI::Range(1, 3600))
      ->capture_default_str();
  sub->add_flag("--force", o->force,
                "serve a port even while another program holds it open (a "
                "shell's terminal, a program on the port), whose input the "
                "polls then become; without it, such a port is left alone "
                "and tried again every second");
  sub->add_flag("--allow-writes", o->allow_writes,
                "let clients preset counts, load compare values, pick the "
                "multiplier and clear counts (refused otherwise)");
  sub->add_option("--mqtt-user", o->mqtt_user, "log in to the broker as USER")
      ->type_name("USER");
  sub->add_option("--mqtt-password-file", o->mqtt_password_file,
                  "the broker password, the first line of FILE (or set "
                  "PELCOR_MQTT_PASSWORD)")
      ->type_name("FILE")
      ->check(CLI::ExistingFile);
  sub->add_option("--mqtt-cafile", o->mqtt_cafile,
                  "connect to the broker over TLS, trusting the certificate "
                  "authority in FILE (PEM)")
      ->type_name("FILE")
      ->check(CLI::ExistingFile);
  // Any value from 0 up is accepted; the default 0 is what Serve's loop reads as "no limit".
  sub->add_option("--for", o->for_s, "stop after this many seconds")
      ->check(CLI::NonNegativeNumber);
  sub->footer(
      "The Modbus map and the MQTT topics: docs/serve.md. Exit status: 0 "
      "stopped (Ctrl-C, termination or --for), 2 a bad command line, 3 a "
      "server would not start.");
  // Serve's result becomes the process's exit status: kExitOk, kExitUsage or kExitPort.
  sub->callback([o, &exit_code] { exit_code = Serve(*o); });
}

}  // namespace pelcor::cli
