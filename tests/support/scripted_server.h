// A serial device server on 127.0.0.1 for the network port's tests: it
// accepts one client and speaks RFC 2217 as the test tells it to (agree to
// the COM-PORT-OPTION or not, answer settings with what was asked or with
// another speed, report modem lines), keeping every byte the client sent,
// and the data among them, for the test to judge. In raw mode it is a plain
// TCP bridge. The server runs in a thread of its own.
#ifndef PELCOR_TESTS_SCRIPTED_SERVER_H
#define PELCOR_TESTS_SCRIPTED_SERVER_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelcor::test {

class ScriptedServer {
 public:
  // How a connection ends: closed, or reset.
  static constexpr int kClose = 1, kReset = 2;

  struct Script {
    bool raw = false;               // a TCP bridge: no Telnet at all
    bool agree = true;              // DO COM-PORT-OPTION, else DONT
    bool answer = true;             // answer negotiation and commands at all
    bool answer_commands = true;    // answer the COM-PORT commands
    int answer_delay_ms = 0;        // before answering the client's first bytes
    std::uint32_t makes_speed = 0;  // answer SET-BAUDRATE with this (0: asked)
    std::vector<std::uint8_t> greeting;  // sent as soon as the client connects
  };

  explicit ScriptedServer(Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // "rfc2217://127.0.0.1:PORT" or "tcp://127.0.0.1:PORT".
  std::string url() const;

  // Sends raw bytes to the client as they are.
  void Send(const std::vector<std::uint8_t>& bytes);
  // Closes the connection, as a server that goes away; Reset() with a
  // reset, as a server whose host restarted.
  void Hangup();
  void Reset();
  // Closes the connection when the next COM-PORT command comes.
  void HangUpOnNextCommand() { hang_up_on_command_ = true; }
  // Takes nothing more from the client, whose bytes then pile up.
  void StopReading() { reading_ = false; }
  // Whether the client's side of the connection has seen its end: no
  // socket of this machine is still connected to the server's port (from
  // /proc/net/tcp, so that a test need not guess how long the kernel
  // takes to pass a reset on).
  bool ClientSideEnded() const;
  // Whether the client has closed the connection.
  bool ClientClosed() const { return client_closed_; }

  // Everything the client sent, byte for byte; the data among it.
  std::vector<std::uint8_t> Heard();
  std::vector<std::uint8_t> Data();
  // The COM-PORT commands the client sent, as "code value..." strings.
  std::vector<std::string> Commands();
  // Waits up to 2 s until the client has sent `count` commands.
  bool AwaitCommands(std::size_t count);

 private:
  void Serve();
  void EndConnection(int how);

  Script script_;
  int listener_ = -1;
  std::atomic<int> client_{-1};
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::uint8_t> heard_, data_;
  std::vector<std::string> commands_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> client_closed_{false};
  std::atomic<bool> reading_{true};
  std::atomic<bool> hang_up_on_command_{false};
  // How the serving thread is to end the connection (kClose, kReset), and
  // whether it serves one.
  std::atomic<int> ending_{0};
  std::atomic<bool> serving_{false};
  std::thread thread_;
};

}  // namespace pelcor::test

#endif
