// A port of the POSIX backend opened as the library opens it, over a bare
// pseudo-terminal, whose descriptor the system-call seam's cues watch.
#ifndef PELCOR_TESTS_PTY_SEAMED_PORT_H
#define PELCOR_TESTS_PTY_SEAMED_PORT_H

#include "backend_port.h"
#include "syscall_seam.h"

namespace pelcor::test {

// A port opened as the library opens it, whose descriptor the cues watch.
class BackendFaults : public BackendTest {
 protected:
  void SetUp() override {
    seam::Reset();
    BackendTest::SetUp();
    seam::Watch(static_cast<int>(h_));
  }
  void TearDown() override {
    seam::Reset();
    BackendTest::TearDown();
  }
};

}  // namespace pelcor::test

#endif
