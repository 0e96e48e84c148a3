// Pelcor.DLL as a host finds it at run time, against the tests' own list of
// the fourteen exports (export_list.h), not the header's table the DLL was
// built from: every export by name and by ordinal, at the same address,
// nothing at the ordinal after the last, and no decorated names; the refused
// results, written out, on ports that are not open. On 32-bit every export
// must also clean its own arguments off the stack (__stdcall), as VB6, VBA
// and ctypes' windll expect.
#include <gtest/gtest.h>
#include <windows.h>

#include <climits>
#include <cstdint>
#include <set>
#include <string>

#include "export_list.h"
#include "pelcor.h"
#include "refusal_list.h"

namespace {

using pelcor::test::ExportRow;
using pelcor::test::kExportList;
using pelcor::test::kRefusalList;
using pelcor::test::RefusalRow;

class DllExports : public ::testing::Test {
 protected:
  void SetUp() override {
    dll_ = ::LoadLibraryA("Pelcor.DLL");
    ASSERT_NE(dll_, nullptr) << "LoadLibrary: error " << ::GetLastError();
  }
  void TearDown() override {
    if (dll_) ::FreeLibrary(dll_);
  }
  FARPROC ByName(const std::string& name) const {
    return ::GetProcAddress(dll_, name.c_str());
  }
  FARPROC ByOrdinal(int ordinal) const {
    return ::GetProcAddress(dll_, MAKEINTRESOURCEA(ordinal));
  }

  HMODULE dll_ = nullptr;
};

TEST_F(DllExports, EachExportHasOneAddressByNameAndByOrdinal) {
  for (const ExportRow& e : kExportList) {
    SCOPED_TRACE(e.name);
    const FARPROC by_name = ByName(e.name);
    ASSERT_NE(by_name, nullptr);
    EXPECT_EQ(ByOrdinal(e.ordinal), by_name);
  }
}

TEST_F(DllExports, NothingBeyondTheFourteenAndNoDecoratedNames) {
  EXPECT_EQ(ByOrdinal(15), nullptr);
  for (const ExportRow& e : kExportList) {
    SCOPED_TRACE(e.name);
    const std::string bytes = "@" + std::to_string(4 * e.argc);
    for (const std::string& name :
         {std::string(e.name) + bytes, "_" + std::string(e.name) + bytes,
          "_" + std::string(e.name)}) {
      EXPECT_EQ(ByName(name), nullptr) << name;
    }
  }
}

// Port 9 is refused by every export before the operating system is asked,
// so these calls are safe to make with no port at all.
constexpr std::int32_t kNoSuchPort = 9;

// FARPROC to a typed pointer, by way of the generic function type that
// exists for such casts.
template <typename F>
F As(FARPROC f) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(f));
}

// Calls an export with its own number of arguments: the port, then `second`
// and `third` as far as it takes them.
std::int32_t Call(FARPROC f, int argc, std::int32_t port,
                  std::int32_t second = 0, std::int32_t third = 0) {
  using One = std::int32_t(PELCOR_CALL*)(std::int32_t);
  using Two = std::int32_t(PELCOR_CALL*)(std::int32_t, std::int32_t);
  using Three =
      std::int32_t(PELCOR_CALL*)(std::int32_t, std::int32_t, std::int32_t);
  switch (argc) {
    case 1:
      return As<One>(f)(port);
    case 2:
      return As<Two>(f)(port, second);
    default:
      return As<Three>(f)(port, second, third);
  }
}

// The argument count that the tests' list gives an export.
int ArgCount(const std::string& name) {
  for (const ExportRow& e : kExportList) {
    if (name == e.name) return e.argc;
  }
  return 0;
}

// Through the real backend, on port numbers outside 1 to 4 and on COM1,
// which this process never opens.
TEST_F(DllExports, APortNotOpenGivesEachExportsRefusal) {
  for (const RefusalRow& r : kRefusalList) {
    const FARPROC f = ByName(r.name);
    ASSERT_NE(f, nullptr) << r.name;
    for (std::int32_t port : {0, 1, 5, kNoSuchPort, -1, INT_MIN}) {
      EXPECT_EQ(Call(f, ArgCount(r.name), port, r.second, r.third), r.refused)
          << r.name << "(" << port << ")";
    }
  }
}

// InitComm itself refuses only numbers outside 1 to 4: it opens the others.
TEST_F(DllExports, InitCommRefusesNumbersOutsideOneToFour) {
  const FARPROC init_comm = ByName("InitComm");
  ASSERT_NE(init_comm, nullptr);
  for (std::int32_t port : {0, 5, kNoSuchPort, -1, INT_MIN}) {
    EXPECT_EQ(Call(init_comm, 1, port), 1) << "InitComm(" << port << ")";
  }
}

#if defined(_M_IX86) || defined(__i386__)

// Calls `f` with `argc` arguments pushed right to left, as a __stdcall
// caller does, and gives how many bytes the call left on the stack: 0 when
// the callee popped its arguments, 4 * argc when it did not.
std::int32_t StackLeftBy(const void* f, std::int32_t argc,
                         const std::int32_t* args) {
  std::int32_t left;
  std::int32_t result;
  std::int32_t n = argc;
  __asm__ volatile(
      "mov %%esp, %%edi\n\t"
      "1:\n\t"
      "test %%ecx, %%ecx\n\t"
      "jz 2f\n\t"
      "pushl -4(%%ebx,%%ecx,4)\n\t"
      "dec %%ecx\n\t"
      "jmp 1b\n\t"
      "2:\n\t"
      "call *%%esi\n\t"
      "mov %%edi, %%edx\n\t"
      "sub %%esp, %%edx\n\t"
      "mov %%edi, %%esp\n\t"
      : "=a"(result), "=d"(left), "+c"(n)
      : "S"(f), "b"(args)
      : "edi", "memory", "cc");
  (void)result;
  return left;
}

std::int32_t __cdecl CallerCleans(std::int32_t a, std::int32_t b) {
  return a + b;
}
std::int32_t __stdcall CalleeCleans(std::int32_t a, std::int32_t b) {
  return a + b;
}

TEST(StackBalance, TheProbeTellsTheConventionsApart) {
  const std::int32_t args[] = {1, 2};
  EXPECT_EQ(StackLeftBy(reinterpret_cast<const void*>(&CalleeCleans), 2, args),
            0);
  EXPECT_EQ(StackLeftBy(reinterpret_cast<const void*>(&CallerCleans), 2, args),
            8);
}

TEST_F(DllExports, EveryExportPopsItsOwnArguments) {
  const std::int32_t args[] = {kNoSuchPort, 0, 0};
  for (const ExportRow& e : kExportList) {
    SCOPED_TRACE(e.name);
    const FARPROC f = ByName(e.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(StackLeftBy(reinterpret_cast<const void*>(f), e.argc, args), 0);
  }
}

#endif

}  // namespace
