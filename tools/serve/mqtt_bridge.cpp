// `pelcor serve --mqtt` (mqtt_bridge.h): the readings published to a broker
// through libmosquitto, and the commands taken from it.
//
// Three threads meet here. The network thread runs libmosquitto's loop and
// its callbacks: it connects, and after any failure connects again (1 s
// later, then twice as long each time up to 30 s); a command is parsed and
// handed to the gateway, nothing more. The publisher thread waits for new
// readings and publishes what changed (mqtt_readings.h). The device thread
// calls each write's `done`, which publishes its result through the shared
// MqttLink (mqtt_link.h), also after the bridge is gone.
//
// The network thread is our own rather than libmosquitto's
// (mosquitto_loop_start), whose loop ends for good on a failed TLS
// handshake or a host name that would not resolve: a gateway must outlast
// a broker whose certificate is being replaced, or a network that comes up
// after it.
//
// The session is persistent (a fixed client id, clean_session off) and
// everything is sent and subscribed at QoS 1: commands the broker took for
// the gateway while it was away are delivered when it comes back.
#include "tools/serve/mqtt_bridge.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "tools/serve/mqtt_link.h"
#include "tools/serve/mqtt_readings.h"
#include "tools/serve/mqtt_topics.h"

namespace pelcor::serve {

namespace {

constexpr int kQos = 1;
// A broker that stops answering is given up within twice this: a ping
// after one keepalive of silence, and another for its answer.
constexpr int kKeepaliveS = 20;
constexpr int kFirstRetryS = 1;
constexpr int kLastRetryS = 30;
constexpr int kInflight = 20;  // QoS 1 messages on the wire at once
// Messages handed to libmosquitto and not yet acknowledged (it keeps them
// while disconnected). Readings wait beyond the first bound and are told
// once the queue drains; results are dropped beyond the second. A broker
// that stops reading cannot grow the queue without bound.
constexpr int kMostUnackedReadings = 32;
constexpr int kMostUnacked = 256;
constexpr int kLoopMs = 200;       // the network thread's longest wait
constexpr int kPublisherMs = 200;  // the publisher thread's longest wait
constexpr int kStopAckMs = 2000;   // for the last words to be acknowledged
constexpr int kStopDisconnectMs = 1000;

void Say(const std::string& line) {
  std::printf("MQTT: %s\n", line.c_str());
  std::fflush(stdout);
}

class Bridge : public MqttBridge {
 public:
  Bridge(Gateway& gateway, const MqttOptions& o)
      : gateway_(gateway),
        o_(o),
        where_(o.host + ":" + std::to_string(o.port)) {}
  ~Bridge() override;

  bool Open(std::string* error);
  void Begin();

 private:
  static Bridge& Of(void* self) { return *static_cast<Bridge*>(self); }
  static void OnConnect(mosquitto*, void* self, int rc) {
    Of(self).Connected(rc);
  }
  static void OnDisconnect(mosquitto*, void* self, int rc) {
    Of(self).Failed(rc);
  }
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
    Of(self).Command(*m);
  }
  static void OnPublish(mosquitto*, void* self, int) {
    Of(self).link_->Acknowledged();
  }
  static void OnLog(mosquitto*, void* self, int level, const char* text) {
    if (level == MOSQ_LOG_ERR) Of(self).NoteError(text);
  }

  // The network thread.
  void RunNetwork();
  void NewAttempt();
  bool WaitToRetry();  // false when stopping
  void Connected(int rc);
  void Failed(int rc);  // the connection, or an attempt at one, ended
  void Trouble(const std::string& reason);
  std::string Reason(int rc);
  void NoteError(const char* text);
  void Command(const mosquitto_message& m);

  // The publisher thread, and the last words.
  void RunPublisher();
  void PublishOffline();

  Gateway& gateway_;
  const MqttOptions o_;
  const std::string where_;  // host:port
  mosquitto* client_ = nullptr;
  std::shared_ptr<MqttLink> link_;
  std::thread network_, publisher_;
  std::atomic<bool> stop_publisher_{false};

  std::mutex retry_lock_;
  std::condition_variable retry_wake_;
  std::atomic<bool> closing_{false};  // connect no more
  std::int64_t closing_deadline_ms_ = 0;

  // The network thread's own.
  int retry_s_ = kFirstRetryS;
  bool heard_failure_ = false;  // since the last attempt began
  bool said_connected_ = false;
  std::string said_trouble_;
  std::string refusal_;  // the broker's reason for refusing the connection

  std::mutex error_lock_;   // libmosquitto logs on any thread
  std::string last_error_;  // its last error line (a TLS failure's reason)
};

bool Bridge::Open(std::string* error) {
  const std::string id = "pelcor-" + o_.name;
  client_ = mosquitto_new(id.c_str(), /*clean_session=*/false, this);
  if (client_ == nullptr) {
    *error = std::string("libmosquitto: ") + std::strerror(errno);
    return false;
  }
  link_ = std::make_shared<MqttLink>(client_);
  mosquitto_threaded_set(client_, true);
  mosquitto_int_option(client_, MOSQ_OPT_SEND_MAXIMUM, kInflight);
  // A count goes out when it is read, not with the next one.
  mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
  const std::string gateway = GatewayTopic(o_.name);
  int rc = mosquitto_will_set(client_, gateway.c_str(), 7, "offline", kQos,
                              /*retain=*/true);
  if (rc == MOSQ_ERR_SUCCESS && !o_.user.empty()) {
    rc = mosquitto_username_pw_set(client_, o_.user.c_str(),
                                   o_.password.c_str());
  }
  if (rc == MOSQ_ERR_SUCCESS && !o_.cafile.empty()) {
    // The broker's certificate is verified against the CA, and its name
    // against the host given (libmosquitto's default).
    rc = mosquitto_tls_set(client_, o_.cafile.c_str(), nullptr, nullptr,
                           nullptr, nullptr);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = std::string("libmosquitto: ") + mosquitto_strerror(rc);
    return false;
  }
  mosquitto_connect_callback_set(client_, OnConnect);
  mosquitto_disconnect_callback_set(client_, OnDisconnect);
  mosquitto_message_callback_set(client_, OnMessage);
  mosquitto_publish_callback_set(client_, OnPublish);
  mosquitto_log_callback_set(client_, OnLog);
  return true;
}

void Bridge::Begin() {
  network_ = std::thread([this] { RunNetwork(); });
  publisher_ = std::thread([this] { RunPublisher(); });
}

Bridge::~Bridge() {
  if (publisher_.joinable()) {
    stop_publisher_ = true;
    publisher_.join();
  }
  if (network_.joinable()) {
    const bool connected = link_->connected;
    if (connected) PublishOffline();
    {
      std::lock_guard<std::mutex> hold(retry_lock_);
      closing_deadline_ms_ = SteadyMs() + kStopDisconnectMs;
      closing_ = true;
    }
    retry_wake_.notify_all();
    // Disconnecting cleanly, the broker drops the last will: the last words
    // were said. Without a connection, the will says them.
    if (connected) mosquitto_disconnect(client_);
    network_.join();
  }
  if (link_) link_->Close();
  if (client_ != nullptr) mosquitto_destroy(client_);
}

// --- The network thread --------------------------------------------------

void Bridge::RunNetwork() {
  // A broker that is not there (yet) is tried again, like one that goes.
  const int first =
      mosquitto_connect_async(client_, o_.host.c_str(), o_.port, kKeepaliveS);
  bool attempt = first != MOSQ_ERR_SUCCESS;
  if (attempt) Failed(first);
  while (true) {
    if (attempt) {
      if (!WaitToRetry()) return;
      NewAttempt();
      const int rc = mosquitto_reconnect_async(client_);
      if (rc != MOSQ_ERR_SUCCESS) {
        Failed(rc);
        continue;
      }
      attempt = false;
    }
    const int rc = mosquitto_loop(client_, kLoopMs, 1);
    attempt = rc != MOSQ_ERR_SUCCESS;
    // A failed TLS handshake ends the loop without the disconnect callback.
    if (attempt && !heard_failure_) Failed(rc);
    // Stopping, it runs on only to send the disconnect.
    if (closing_ &&
        (attempt || !link_->connected || SteadyMs() > closing_deadline_ms_)) {
      return;
    }
  }
}

// What was heard of the last attempt is forgotten.
void Bridge::NewAttempt() {
  heard_failure_ = false;
  refusal_.clear();
  std::lock_guard<std::mutex> hold(error_lock_);
  last_error_.clear();
}

bool Bridge::WaitToRetry() {
  std::unique_lock<std::mutex> hold(retry_lock_);
  retry_wake_.wait_for(hold, std::chrono::seconds(retry_s_),
                       [this] { return closing_.load(); });
  retry_s_ = std::min(retry_s_ * 2, kLastRetryS);
  return !closing_;
}

void Bridge::Connected(int rc) {
  if (rc != 0) {  // the disconnect callback follows
    refusal_ = mosquitto_connack_string(rc);
    return;
  }
  retry_s_ = kFirstRetryS;
  said_trouble_.clear();
  link_->Publish(GatewayTopic(o_.name), "online", true, kMostUnacked);
  for (const std::string& filter : CommandFilters(o_.name)) {
    mosquitto_subscribe(client_, nullptr, filter.c_str(), kQos);
  }
  ++link_->connections;
  link_->connected = true;
  Say("connected to " + where_);
  said_connected_ = true;
}

void Bridge::Failed(int rc) {
  link_->connected = false;
  heard_failure_ = true;
  if (closing_) return;
  const std::string reason = Reason(rc);
  if (said_connected_) {
    Say("lost the broker at " + where_ + " (" + reason + "); trying again");
    said_connected_ = false;
    said_trouble_ = reason;
    return;
  }
  Trouble(reason);
}

// A line when connecting fails, once for each reason in a row.
void Bridge::Trouble(const std::string& reason) {
  if (reason == said_trouble_) return;
  said_trouble_ = reason;
  Say("cannot connect to " + where_ + " (" + reason + "); trying again");
}

std::string Bridge::Reason(int rc) {
  switch (rc) {
    case MOSQ_ERR_ERRNO:
      return std::strerror(errno);
    case MOSQ_ERR_CONN_REFUSED:
      if (!refusal_.empty()) return refusal_;
      break;
    case MOSQ_ERR_TLS: {
      std::lock_guard<std::mutex> hold(error_lock_);
      if (!last_error_.empty()) return "TLS: " + last_error_;
      break;
    }
    default:
      break;
  }
  return mosquitto_strerror(rc);
}

void Bridge::NoteError(const char* text) {
  std::lock_guard<std::mutex> hold(error_lock_);
  last_error_ = text;
}

void Bridge::Command(const mosquitto_message& m) {
  const std::optional<CommandTopic> c = ParseCommandTopic(o_.name, m.topic);
  if (!c) return;
  const std::string topic = PortTopic(o_.name, c->port, "result");
  const CommandValue v = ParseCommandValue(
      c->kind, std::string_view(static_cast<const char*>(m.payload),
                                static_cast<std::size_t>(m.payloadlen)));
  std::string refusal = v.refusal;
  // A retained command would run again at every subscription.
  if (m.retain) refusal = "refused: a retained command is not taken";
  if (!refusal.empty()) {
    link_->Publish(topic, ResultText(c->kind, v.shown, refusal), false,
                   kMostUnacked);
    return;
  }
  Write w;
  w.port = c->port;
  w.kind = c->kind;
  w.value = v.value;
  w.done = [link = link_, topic, kind = c->kind,
            shown = v.shown](Outcome outcome) {
    link->Publish(topic, ResultText(kind, shown, OutcomeText(outcome)), false,
                  kMostUnacked);
  };
  gateway_.Submit(std::move(w));
}

// --- The publisher thread ------------------------------------------------

void Bridge::RunPublisher() {
  ReadingsTeller teller(o_.heartbeat_s);
  const ReadingsTeller::Publish publish = [this](int port, const char* leaf,
                                                 const std::string& payload) {
    return link_->Publish(PortTopic(o_.name, port, leaf), payload, true,
                          kMostUnackedReadings);
  };
  std::uint64_t sequence = 0;
  unsigned connection = 0;
  while (!stop_publisher_) {
    const Snapshot s = gateway_.WaitNewer(sequence, kPublisherMs);
    if (s.sequence == sequence && gateway_.stopping()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPublisherMs));
    }
    sequence = s.sequence;
    // Readings are told only to a connected broker, all of them again to a
    // new connection.
    if (!link_->connected) continue;
    if (connection != link_->connections) {
      connection = link_->connections;
      teller.Forget();
    }
    teller.Tell(s, SteadyMs(), publish);
  }
}

// The last words of a clean stop, each port and the gateway offline, and a
// short wait for the broker to take them.
void Bridge::PublishOffline() {
  const Snapshot s = gateway_.Read();
  const std::string now = IsoTime(UnixMs());
  for (int i = 0; i < kPorts; ++i) {
    if (!s.port[i].served) continue;
    link_->Publish(PortTopic(o_.name, i + 1, "since"), now, true, kMostUnacked);
    link_->Publish(PortTopic(o_.name, i + 1, "status"), "offline", true,
                   kMostUnacked);
  }
  link_->Publish(GatewayTopic(o_.name), "offline", true, kMostUnacked);
  const std::int64_t give_up = SteadyMs() + kStopAckMs;
  while (link_->unacked() > 0 && link_->connected && SteadyMs() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool HoldsPemCertificate(const std::string& path) {
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  return text.find("-----BEGIN CERTIFICATE-----") != std::string::npos;
}

}  // namespace

std::unique_ptr<MqttBridge> MqttBridge::Start(Gateway& gateway,
                                              const MqttOptions& options,
                                              std::string* error) {
  if (!NameFitsTopics(options.name)) {
    *error = "the name \"" + options.name +
             "\" cannot stand in a topic (give --name without /, + or #)";
    return nullptr;
  }
  if (!options.password.empty() && options.user.empty()) {
    *error = "a password is given but no user (--mqtt-user)";
    return nullptr;
  }
  if (!options.cafile.empty() && !HoldsPemCertificate(options.cafile)) {
    *error = options.cafile + " holds no PEM certificate";
    return nullptr;
  }
  static std::once_flag once;
  static int init = MOSQ_ERR_SUCCESS;
  std::call_once(once, [] { init = mosquitto_lib_init(); });
  if (init != MOSQ_ERR_SUCCESS) {
    *error = std::string("libmosquitto would not start: ") +
             mosquitto_strerror(init);
    return nullptr;
  }
  auto bridge = std::make_unique<Bridge>(gateway, options);
  if (!bridge->Open(error)) return nullptr;
  bridge->Begin();
  return bridge;
}

}  // namespace pelcor::serve
