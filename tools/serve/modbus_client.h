// One client of `pelcor serve --modbus`: its connection, with a libmodbus
// context on it, and its requests, each taken in only once all of its bytes
// have come, so that libmodbus never waits on a client. modbus_server.cpp
// says what else keeps a client from holding the server up.
#ifndef PELCOR_TOOLS_SERVE_MODBUS_CLIENT_H
#define PELCOR_TOOLS_SERVE_MODBUS_CLIENT_H

#include <modbus.h>

#include <cstdint>

namespace pelcor::serve {

// The MBAP header: transaction, protocol, length, unit; the PDU follows.
inline constexpr int kModbusHeaderBytes = 7;

class ModbusClient {
 public:
  // What a look at the client found.
  enum class Step {
    kNothing,          // no whole request yet, or it is not taking answers
    kRequest,          // query() holds a request
    kUnknownFunction,  // a function libmodbus has no layout for; dropped
    kClose,            // it closed, or its stream can no longer be framed
  };

  // Takes the connected socket `fd`, closed with the client; ok() tells
  // whether libmodbus took it.
  ModbusClient(int fd, std::uint64_t id);
  ~ModbusClient();
  ModbusClient(const ModbusClient&) = delete;
  ModbusClient& operator=(const ModbusClient&) = delete;

  bool ok() const { return ctx_ != nullptr; }
  std::uint64_t id() const { return id_; }
  int fd() const { return fd_; }
  // What to poll it for.
  short events() const;
  // Once poll gave `revents` for it.
  Step Look(short revents, std::int64_t now_ms);
  // When Look() is due whatever poll says (a frame begun is looked at
  // again, and dropped when it is not whole in time); 0: only on poll's
  // word.
  std::int64_t wake_ms() const;

  const std::uint8_t* query() const { return query_; }
  int query_length() const { return query_length_; }
  // Answers the query from `mapping`, or with an exception; false when the
  // client could not take the answer.
  bool Reply(modbus_mapping_t* mapping);
  bool Refuse(int exception);

  bool writing = false;  // its write is with the device thread: not read
  bool gone = false;     // to be closed

 private:
  Step Receive(short revents, std::int64_t now_ms);

  const std::uint64_t id_;
  const int fd_;
  modbus_t* ctx_ = nullptr;
  bool held_ = false;  // not read until its socket can take an answer
  std::int64_t frame_began_ms_ = 0;  // 0: no frame begun
  std::int64_t next_look_ms_ = 0;
  std::uint8_t query_[MODBUS_TCP_MAX_ADU_LENGTH];
  int query_length_ = 0;
};

}  // namespace pelcor::serve

#endif
