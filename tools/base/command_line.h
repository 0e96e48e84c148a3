// What every subcommand of the pelcor command has in common with the shell
// that runs it: the exit statuses, and numbers as people type them on the
// command line.
#ifndef PELCOR_TOOLS_BASE_COMMAND_LINE_H
#define PELCOR_TOOLS_BASE_COMMAND_LINE_H

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelcor::cli {

// Exit statuses, the same for every subcommand.
inline constexpr int kExitOk = 0;
inline constexpr int kExitDevice = 1;  // no answer, wrong answer, refused
inline constexpr int kExitUsage = 2;   // a bad command line
inline constexpr int kExitPort = 3;    // the port would not open or set up
inline constexpr int kExitInterrupted = 130;  // Ctrl-C or termination

// The help's footnote on values and ports, for the subcommands that take
// them.
inline constexpr const char* kValuesAndPorts =
    "Values are decimal or hexadecimal after 0x. On Linux COM1 to COM4 are "
    "the paths in PELCOR_COM1 to PELCOR_COM4, else /dev/ttyS0 to "
    "/dev/ttyS3.";

// A number as people type it: decimal, or hexadecimal after 0x, either with
// a leading minus. No octal: "010" is ten.
std::optional<std::int64_t> ParseNumber(std::string_view text);
// A CLI11 check that the text is such a number within [lo, hi].
CLI::Validator NumberIn(std::int64_t lo, std::int64_t hi);
// The same for a value of 32 bits, signed or not: -2147483648 to 0xFFFFFFFF,
// given to the library as the int32 with those bits.
CLI::Validator Int32Bits();
std::int32_t ToInt32Bits(const std::string& text);

}  // namespace pelcor::cli

#endif
