// `pelcor serve --modbus`: the readings as a Modbus TCP server (libmodbus),
// in a thread of its own that never calls the library. The map is fixed so
// that a PLC programmer can write it down; docs/serve.md has the table.
#ifndef PELCOR_TOOLS_SERVE_MODBUS_SERVER_H
#define PELCOR_TOOLS_SERVE_MODBUS_SERVER_H

#include <memory>
#include <string>

#include "tools/serve/gateway.h"

namespace pelcor::serve {

struct ModbusOptions {
  std::string host = "127.0.0.1";
  int port = 502;  // 0: a free one
};

class ModbusServer {
 public:
  // Listening, or null with the reason in *error.
  static std::unique_ptr<ModbusServer> Start(Gateway& gateway,
                                             const ModbusOptions& options,
                                             std::string* error);
  virtual ~ModbusServer() = default;  // stops serving, closes every client
  virtual int port() const = 0;       // the port it listens on
};

}  // namespace pelcor::serve

#endif
