// The library through serial device servers (servers.h).
#include "bench/servers.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/parties.h"
#include "bench/stats.h"
#include "sim/rfc2217_device.h"

namespace pelcor::bench {

namespace {

// A TCP port that nothing listens on now.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  close(fd);
  return ntohs(a.sin_port);
}

bool Listens(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// ser2net in the foreground serving `tty` as RFC 2217 on `port`, until
// destroyed; pid 0 when it did not come up within five seconds.
class Ser2net {
 public:
  Ser2net(const std::string& exe, const std::string& tty, int port) {
    // -Y takes YAML with '#' for newlines; -u: no UUCP lock files.
    const std::string yaml =
        "connection: &bench#  accepter: telnet(rfc2217),tcp,127.0.0.1," +
        std::to_string(port) + "#  connector: serialdev," + tty +
        ",9600n81,local";
    // ser2net writes its pid file and removes it when it ends: it gets a
    // folder of its own (never a shared path such as /dev/null, which it
    // would delete).
    char folder[] = "/tmp/pelcor-bench-ser2net-XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    const std::string pid_file = folder_ + "/ser2net.pid";
    pid_ = fork();
    if (pid_ == 0) {
      execl(exe.c_str(), exe.c_str(), "-n", "-u", "-P", pid_file.c_str(), "-Y",
            yaml.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500 && pid_ > 0 && !Listens(port); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0 && !Listens(port)) Stop();
  }
  ~Ser2net() { Stop(); }
  bool up() const { return pid_ > 0; }

 private:
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    if (!folder_.empty()) {
      unlink((folder_ + "/ser2net.pid").c_str());
      rmdir(folder_.c_str());
      folder_.clear();
    }
  }
  pid_t pid_ = 0;
  std::string folder_;
};

// The library's run with COM1 pointed at `url`, on a device whose count
// `count` gives.
Run RunThrough(const std::string& url,
               const std::function<std::int32_t()>& count, const Options& o) {
  const char* before = std::getenv("PELCOR_COM1");
  const std::string saved = before != nullptr ? before : "";
  setenv("PELCOR_COM1", url.c_str(), 1);
  Run run = RunLibrary(url, count, Kind::kAnswering, o);
  setenv("PELCOR_COM1", saved.c_str(), 1);
  return run;
}

std::string UrlOf(int port) {
  return "rfc2217://127.0.0.1:" + std::to_string(port);
}

Run Skipped(const std::string& why) {
  Run run;
  run.skipped = why;
  return run;
}

double MedianMs(const Run& run, const std::string& name) {
  const auto it = run.samples.find(name);
  if (it == run.samples.end() || it->second.empty()) return -1;
  std::vector<double> ms;
  for (const Sample& s : it->second) ms.push_back(s.wall_ns / 1e6);
  return MedianOf(ms);
}

}  // namespace

void MeasureThroughServers(sim::PtyDevice& device, const Run& local,
                           const Options& o) {
  struct Column {
    std::string name;
    Run run;
  };
  std::vector<Column> columns;
  columns.push_back({"terminal", local});
  if (o.ser2net.empty()) {
    columns.push_back({"ser2net", Skipped("skipped: no ser2net")});
  } else {
    const int port = FreePort();
    Ser2net server(o.ser2net, device.slave_path(), port);
    columns.push_back(
        {"ser2net", server.up()
                        ? RunThrough(
                              UrlOf(port),
                              [&device] { return device.model()->count(); }, o)
                        : Skipped("skipped: ser2net did not come up")});
  }
  // The simulator's own server, with a device of its own.
  sim::Rfc2217Device served({});
  columns.push_back(
      {"sim server", RunThrough(
                         UrlOf(served.port()),
                         [&served] { return served.model()->count(); }, o)});
  served.Stop();
  std::printf(
      "\nThrough serial device servers on 127.0.0.1 (libpelcor.so, answering "
      "device, median ms of %d calls):\n%-20s",
      o.samples, "export");
  for (const Column& c : columns) std::printf(" %12s", c.name.c_str());
  std::printf("\n");
  for (const Case& c : kCases) {
    std::printf("%-20s", c.name);
    for (const Column& col : columns) {
      const double ms = MedianMs(col.run, c.name);
      if (ms < 0) {
        std::printf(" %12s", "-");
      } else {
        std::printf(" %12.3f", ms);
      }
    }
    std::printf("\n");
  }
  for (const Column& c : columns) {
    if (!c.run.skipped.empty()) {
      std::printf("%s: %s\n", c.name.c_str(), c.run.skipped.c_str());
    }
    for (const std::string& w : c.run.wrong) {
      std::printf("%s: %s\n", c.name.c_str(), w.c_str());
    }
  }
}

}  // namespace pelcor::bench
