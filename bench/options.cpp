// Reading the benchmark's command line.
#include "bench/options.h"

#include <cstdio>
#include <cstdlib>
#include <map>

namespace pelcor::bench {

// Takes the arguments as flag and value pairs, so a flag given twice keeps its last value; fields
// whose flag is absent keep their defaults, and fields set before a rejected argument stay set.
bool ParseArgs(int argc, char** argv, Options* o) {
  const std::map<std::string, std::string*> strings = {
      {"--json", &o->json},
      {"--python", &o->python},
      {"--peer-script", &o->peer_script},
      {"--wine", &o->wine},
      {"--wine-peer", &o->wine_peer},
      {"--wine-dll", &o->wine_dll},
      {"--wine-com-link", &o->wine_com_link},
      {"--wine-server-pid", &o->wine_server_pid},
      {"--wine-skip", &o->wine_skip},
      {"--c-peer", &o->c_peer},
      {"--ser2net", &o->ser2net},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A flag at the end with no value rejects the whole line.
    if (i + 1 >= argc) return false;
    const std::string v = argv[++i];
    if (a == "--samples" || a == "--warmup" || a == "--rounds") {
      const int n = std::atoi(v.c_str());
      // The floor is 0 for warm-up and 1 for samples and rounds. Since atoi gives 0 for text that
      // is not a number, "--warmup x" sets warm-up to 0, while "--samples x" is rejected.
      if (n < (a == "--warmup" ? 0 : 1)) return false;
      int* field = a == "--samples"  ? &o->samples
                   : a == "--rounds" ? &o->rounds
                                     : &o->warmup;
      *field = n;
    } else if (const auto it = strings.find(a); it != strings.end()) {
      *it->second = v;
    } else {
      // Any argument that is neither a numeric flag nor in the string table makes the parse fail.
      return false;
    }
  }
  return true;
}

void PrintUsage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--samples N] [--rounds N] [--warmup N] "
               "[--json FILE] "
               "[--python EXE --peer-script FILE] [--wine EXE --wine-peer "
               "EXE --wine-dll FILE --wine-com-link PATH "
               "[--wine-server-pid PID]] [--wine-skip TEXT] [--c-peer EXE] "
               "[--ser2net EXE]\n",
               program);
}

}  // namespace pelcor::bench
