// pelcor: the library's operations from a shell, as a host of the library
// through its exports. Each group of subcommands adds itself here
// (subcommands.h); the exit statuses are the same for all
// (base/command_line.h), and each subcommand's help lists those it gives.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "tools/base/command_line.h"
#include "tools/subcommands.h"

#ifndef PELCOR_VERSION_TEXT
#define PELCOR_VERSION_TEXT "unknown"
#endif

namespace pelcor::cli {

namespace {

// The changes (one letter replaced, added, dropped or two swapped) that turn
// `a` into `b`, up to 3; what makes "raed" read.
std::size_t Distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(
      a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                          d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::vector<const CLI::App*> Subcommands(const CLI::App& app) {
  return app.get_subcommands(std::function<bool(const CLI::App*)>());
}

bool IsSubcommand(const CLI::App& app, const std::string& word) {
  for (const CLI::App* sub : Subcommands(app)) {
    if (sub->check_name(word)) return true;
  }
  return false;
}

// What to say when the first word is not a subcommand, or there is none:
// the list to choose from, and the nearest name when one is close.
int NoSuchSubcommand(const CLI::App& app, const std::string& word) {
  std::string names, nearest;
  std::size_t best = 3;
  for (const CLI::App* sub : Subcommands(app)) {
    const std::string& name = sub->get_name();
    names += (names.empty() ? "" : ", ") + name;
    if (const std::size_t d = Distance(word, name); d < best) {
      best = d;
      nearest = name;
    }
  }
  std::fflush(stdout);
  if (word.empty()) {
    std::fprintf(stderr, "pelcor: give a subcommand: %s.\n", names.c_str());
  } else if (word[0] == '-') {
    std::fprintf(stderr,
                 "pelcor: %s is not an option of pelcor itself; options go "
                 "after the subcommand (pelcor SUBCOMMAND [OPTIONS]), one "
                 "of: %s.\n",
                 word.c_str(), names.c_str());
  } else {
    std::fprintf(
        stderr, "pelcor: '%s' is not a subcommand%s. They are: %s.\n",
        word.c_str(),
        nearest.empty() ? "" : (" (did you mean " + nearest + "?)").c_str(),
        names.c_str());
  }
  std::fprintf(stderr,
               "`pelcor --help` says what each does, `pelcor SUBCOMMAND "
               "--help` how to use it.\n");
  return kExitUsage;
}

}  // namespace

int Main(int argc, char** argv) {
  CLI::App app{
      "pelcor: drive a position-counter device on COM1 to COM4 through the "
      "Pelcor library, or run a simulated one.",
      "pelcor"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "pelcor " PELCOR_VERSION_TEXT,
                       "print the version and exit");
  int exit_code = kExitOk;
  AddDeviceCommands(app, exit_code);
  AddScanCommand(app, exit_code);
  AddDoctorCommand(app, exit_code);
  AddSelftestCommand(app, exit_code);
  AddSimCommand(app, exit_code);
  AddDemoCommand(app, exit_code);
  AddServeCommand(app, exit_code);
  // After the subcommands, which would take it over otherwise: each says
  // which statuses it gives.
  app.footer(std::string(kValuesAndPorts) +
             "\nExit status: 0 done, 1 the device did not answer or a value "
             "was refused, 2 a bad command line, 3 the port would not open, "
             "130 stopped by Ctrl-C; `pelcor SUBCOMMAND --help` says which "
             "of them each subcommand gives.");
  // The first word picks the subcommand: the command has no options of its
  // own but --help and --version.
  const std::string first = argc > 1 ? argv[1] : "";
  const bool own_option =
      first == "-h" || first == "--help" || first == "--version";
  if (first.empty() || (first[0] == '-' && !own_option) ||
      (first[0] != '-' && !IsSubcommand(app, first))) {
    return NoSuchSubcommand(app, first);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int r = app.exit(e);
    return r == 0 ? kExitOk : kExitUsage;
  }
  return exit_code;
}

}  // namespace pelcor::cli

int main(int argc, char** argv) {
  try {
    return pelcor::cli::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "pelcor: %s\n", e.what());
    return 1;
  }
}
