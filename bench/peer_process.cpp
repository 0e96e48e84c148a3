// Starting a peer, collecting its output, and reading its report.
#include "bench/peer_process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>

extern char** environ;

namespace pelcor::bench {
namespace {

// Runs argv with its standard output in a scratch file, and gives that
// output, or std::nullopt when it could not start or did not exit 0. A file
// rather than a pipe: Wine leaves daemons behind that inherit the output and
// would hold a pipe open long after the peer has exited.
std::optional<std::string> Capture(const std::vector<std::string>& argv,
                                   std::string* failure) {
  char path[] = "/tmp/pelcor-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    *failure = "no scratch file";
    return std::nullopt;
  }
  unlink(path);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int e =
      posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) {
    close(fd);
    *failure = argv[0] + ": " + std::strerror(e);
    return std::nullopt;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string out;
  char buf[4096];
  lseek(fd, 0, SEEK_SET);
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fd);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *failure = argv[2] + " failed (status " + std::to_string(status) + ")";
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::vector<std::string> CommonArgs(Kind kind, const Options& o) {
  return {"--kind",    KindName(kind),
          "--samples", std::to_string(o.samples),
          "--warmup",  std::to_string(o.warmup)};
}

Run RunPeerProcess(const std::vector<std::string>& argv) {
  std::string failure;
  const std::optional<std::string> out = Capture(argv, &failure);
  if (!out) {
    Run r;
    r.skipped = "failed: " + failure;
    return r;
  }
  return ParsePeer(*out);
}

Run ParsePeer(const std::string& out) {
  Run run;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string tag, name;
    words >> tag;
    if (tag == "sample") {
      Sample s{};
      words >> name >> s.wall_ns >> s.cpu_ns;
      if (words) run.samples[name].push_back(s);
    } else if (tag == "wrong" || tag == "skip" || tag == "clock") {
      std::string rest;
      std::getline(words, rest);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      if (tag == "wrong") run.wrong.push_back(rest);
      if (tag == "skip") run.skipped = rest;
      if (tag == "clock") run.cpu_clock = rest;
    }
  }
  if (run.samples.empty() && run.skipped.empty()) {
    run.skipped = "the peer reported no samples";
  }
  return run;
}

}  // namespace pelcor::bench
