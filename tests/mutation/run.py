"""The mutation run: plants small faults in the library's sources one at a
time, rebuilds, runs the suites that own the file, and reports every fault
that no test noticed.

    /usr/bin/python3 tests/mutation/run.py [--only src/link/exchange.cpp ...]

Each mutant is built and judged in a copy of the tree under
build-mutation/, never in the working tree. A mutant is killed when a suite
that owns its file fails or runs past its bound; one that does not compile
is counted apart. Survivors must be listed in equivalent.txt with the reason
no host or device could tell them apart from the library as written; the run
fails on any other survivor, and when fewer than 95% of the mutants that
compiled were killed.
"""

import argparse
import concurrent.futures
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import line_coverage  # noqa: E402
import mutants  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WORK = os.path.join(ROOT, "build-mutation")
EQUIVALENT = os.path.join(ROOT, "tests", "mutation", "equivalent.txt")
LEAST_SCORE = 95.0

# A quick build: no optimiser to wait for, gold to link.
# A program that loads libpelcor.so is not linked again when only the
# library changed: it loads the new one.
CONFIGURE = ["-G", "Ninja", "-DCMAKE_BUILD_TYPE=None", "-DPELCOR_BUILD_BENCH=OFF",
             "-DCMAKE_LINK_DEPENDS_NO_SHARED=ON",
             "-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=gold",
             "-DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=gold"]
QUICK = ["-DCMAKE_C_FLAGS=-O0", "-DCMAKE_CXX_FLAGS=-O0"]
COVERED = ["-DCMAKE_C_FLAGS=-O0 --coverage", "-DCMAKE_CXX_FLAGS=-O0 --coverage"]
# The call lock's faults are races, which ThreadSanitizer sees and a run
# may not: its mutants are judged in a build of their own with it. (The
# simulated line's library is C, preloaded, and stays uninstrumented.)
RACES = ["-DCMAKE_CXX_FLAGS=-O1 -fsanitize=thread",
         "-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=gold -fsanitize=thread",
         "-DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=gold -fsanitize=thread"]


class Suite:
    """Tests that own some files: what to build, and what to run, each
    command with its bound in seconds (a hung test kills the mutant at it)."""

    def __init__(self, targets, commands):
        self.targets, self.commands = targets, commands


GTEST = ["--gtest_fail_fast", "--gtest_brief=1"]


def ctest(pattern, bound_s):
    return ["ctest", "--test-dir", ".", "-R", pattern, "--stop-on-failure",
            "--timeout", str(bound_s), "-Q"]


# The network tests that wait out a server's bound (seconds each).
NET_SLOW = ":".join(["NetPortOpen.ServersThatRefuseOrSayNothingAreNotPorts",
                     "NetPortOpen.AServerThatTakesNoConnection",
                     "NetPortTest.CommandsThatAreNeverAnsweredTimeOut",
                     "NetPortTest.AServerThatStopsReading"])

SUITES = {
    # The library's code over the scripted port on the virtual clock, and
    # the shared library's refused results.
    "clock": Suite(["pelcor_unit_tests", "pelcor_library_refusal_tests"],
                   [(["tests/pelcor_unit_tests"] + GTEST, 10),
                    (["tests/pelcor_library_refusal_tests"] + GTEST, 10)]),
    # The POSIX backend over pseudo-terminals, alone and under the library;
    # the fault suite first, since it is the quickest and kills the most.
    "pty": Suite(["pelcor_pty_backend_tests", "pelcor_pty_backend_fault_tests",
                  "pelcor_pty_library_tests", "pelcor_simline"],
                 [(["tests/pelcor_pty_backend_fault_tests"] + GTEST, 10),
                  (["tests/pelcor_pty_backend_tests"] + GTEST, 20),
                  (ctest(r"^Pty\.PtyLibraryTest", 10), 120)]),
    # Network ports against scripted serial device servers; the one test
    # that waits out a silent server's bound comes last.
    "net": Suite(["pelcor_net_port_tests"],
                 [(["tests/pelcor_net_port_tests",
                    "--gtest_filter=-" + NET_SLOW] + GTEST, 20),
                  (["tests/pelcor_net_port_tests",
                    "--gtest_filter=" + NET_SLOW] + GTEST, 20)]),
    # Calls from several threads.
    "threads": Suite(["pelcor_pty_library_tests", "pelcor_simline"],
                     [(ctest(r"^Pty\.ThreadsTest", 20), 30)]),
}


RACY = "src/platform/posix_call_lock.cpp"
NETWORK = ("src/platform/net_port.cpp", "src/platform/net_port.h")

# Files whose mutants are not judged yet, each with the reason.
NOT_YET = {
    "src/platform/posix_socket.cpp":
        "its system calls failing (socket, connect, getsockopt, send and recv "
        "erring, EINTR and EAGAIN) need a seam for sockets like the "
        "terminal's (tests/pty/syscall_seam.h); its working paths run in the "
        "network ports' suite",
}

def owners(path):
    """The suites that own a source file."""
    if path == RACY:
        return ["clock", "threads"]
    if path in NETWORK:
        return ["net"]
    # The dispatch, and the POSIX backend, whose ConfiguredPath hands the
    # dispatch a server's address, serve both kinds of port.
    if path in ("src/platform/serial_dispatch.cpp",
                "src/platform/posix_serial.cpp"):
        return ["pty", "net"]
    if path.startswith("src/platform/posix_"):
        return ["pty"]
    return ["clock"]


def at_most_4_gib():
    # A mutant that allocates without end fails, rather than the machine.
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))


def run_bounded(command, cwd, bound_s, limit=at_most_4_gib):
    """Whether `command` exits 0 within `bound_s`; a command past its bound
    is stopped with everything it started."""
    env = dict(os.environ, TSAN_OPTIONS="halt_on_error=1")
    proc = subprocess.Popen(command, cwd=cwd, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True,
                            preexec_fn=limit, env=env)
    try:
        return proc.wait(timeout=bound_s) == 0
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        return False


def tree_files():
    listed = subprocess.run(
        ["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
        cwd=ROOT, check=True, capture_output=True).stdout.split(b"\0")
    return sorted(f.decode() for f in listed if f and os.path.isfile(os.path.join(ROOT, f.decode())))


def sync_tree(dest):
    """Makes `dest` a copy of the working tree, rewriting only files that
    differ, so that a build there stays incremental."""
    for rel in tree_files():
        src, dst = os.path.join(ROOT, rel), os.path.join(dest, rel)
        with open(src, "rb") as f:
            data = f.read()
        if os.path.exists(dst):
            with open(dst, "rb") as f:
                if f.read() == data:
                    continue
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        with open(dst, "wb") as f:
            f.write(data)
        shutil.copymode(src, dst)


class Worker:
    """A copy of the tree and a build of it in which mutants are judged."""

    def __init__(self, name, flags, suites=None):
        self.tree = os.path.join(WORK, name)
        self.build = os.path.join(WORK, name + "-build")
        self.flags = flags
        # The suites it can run (all, unless it is built for some only).
        self.suites = suites or list(SUITES)

    def prepare(self):
        sync_tree(self.tree)
        if not os.path.exists(os.path.join(self.build, "build.ninja")):
            subprocess.run(["cmake", "-S", self.tree, "-B", self.build] +
                           CONFIGURE + self.flags, check=True,
                           stdout=subprocess.DEVNULL)

    def builds(self, targets):
        return run_bounded(["cmake", "--build", self.build, "--target"] + targets,
                           self.build, 600, limit=None)

    def passes(self, suite_names):
        # ThreadSanitizer maps far more address space than it uses.
        limit = None if self.flags is RACES else at_most_4_gib
        for name in suite_names:
            suite = SUITES[name]
            for command, bound_s in suite.commands:
                if not run_bounded(command, self.build, bound_s, limit):
                    return False
        return True

    def ready(self):
        """Built, and its suites pass on the library as it is."""
        self.prepare()
        targets = sorted({t for s in self.suites for t in SUITES[s].targets})
        return self.builds(targets) and self.passes(self.suites)

    def judge(self, mutant, original):
        """'killed', 'survived' or 'did not compile'."""
        path = os.path.join(self.tree, mutant.path)
        lines = original.split("\n")
        lines[mutant.line - 1:mutant.line - 1 + mutant.count] = list(mutant.new)
        try:
            with open(path, "w") as f:
                f.write("\n".join(lines))
            suites = owners(mutant.path)
            if not self.builds(sorted({t for s in suites for t in SUITES[s].targets})):
                return "did not compile"
            return "survived" if self.passes(suites) else "killed"
        finally:
            with open(path, "w") as f:
                f.write(original)

    def judge_file(self, path, file_mutants):
        with open(os.path.join(self.tree, path)) as f:
            original = f.read()
        return [(m, self.judge(m, original)) for m in file_mutants]


def all_targets():
    return sorted({t for s in SUITES.values() for t in s.targets})


def measure_coverage():
    """Line counts of the library's files, from a build with --coverage
    after every suite has run."""
    worker = Worker("coverage", COVERED)
    worker.prepare()
    if not worker.builds(all_targets()):
        sys.exit("mutation: the coverage build failed")
    for top, _, files in os.walk(worker.build):
        for f in files:
            if f.endswith(".gcda"):
                os.remove(os.path.join(top, f))
    if not worker.passes(list(SUITES)):
        sys.exit("mutation: the suites fail on the library as it is")
    return line_coverage.line_counts(worker.build, worker.tree)


def read_equivalent():
    """{(path, before, after): reason} from the reviewed list."""
    listed = {}
    entry = re.compile(r"^(\S+): `(.*)` -> `(.*)` -- (.+)$")
    with open(EQUIVALENT) as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            m = entry.match(line)
            if not m:
                sys.exit(f"{EQUIVALENT}:{number}: not `path: `before` -> `after` -- reason`")
            listed[m.groups()[:3]] = m.group(4)
    return listed


def plan(counts, only):
    """{path: [mutants]} for every library file the tests ran."""
    planned = {}
    for path in sorted(counts):
        if not path.startswith("src/") or (only and path not in only):
            continue
        if path in NOT_YET:
            print(f"mutation: {path} not judged yet: {NOT_YET[path]}")
            continue
        with open(os.path.join(ROOT, path)) as f:
            text = f.read()
        found = mutants.file_mutants(path, text, line_coverage.runs(counts, path))
        if found:
            planned[path] = found
    return planned


def share(paths, planned, workers):
    """The files dealt to `workers` so that each has about as many mutants:
    the largest first, each to the least loaded."""
    loads = [[0, []] for _ in range(workers)]
    for path in sorted(paths, key=lambda p: (-len(planned[p]), p)):
        least = min(loads, key=lambda w: w[0])
        least[0] += len(planned[path])
        least[1].append(path)
    return [sorted(w[1]) for w in loads]


def judge_all(planned):
    """{path: [(mutant, outcome)]}. The virtual-clock and network suites run
    on two copies side by side; the pseudo-terminal ones on one copy, with
    nothing else running, so that a busy core does not stretch a reply
    window."""
    workers = [Worker("tree-0", QUICK), Worker("tree-1", QUICK)]
    racy = Worker("races", RACES, owners(RACY))
    for w in workers + ([racy] if RACY in planned else []):
        if not w.ready():
            sys.exit(f"mutation: the suites fail on the library as it is ({w.build})")
    outcomes = {}

    def work(worker, paths):
        for path in paths:
            started = time.monotonic()
            outcomes[path] = worker.judge_file(path, planned[path])
            killed = sum(o == "killed" for _, o in outcomes[path])
            print(f"  {path}: {killed} of {len(planned[path])} killed "
                  f"({time.monotonic() - started:.0f} s)", flush=True)
            for m, outcome in outcomes[path]:
                if outcome == "survived":
                    print(f"    survived: {m.describe()}", flush=True)

    # The network suite waits on sockets with margins far above what a busy
    # core adds (a reply window's stretch only kills a mutant, never saves
    # one), so its files share the pool too.
    real_time = [p for p in planned if "pty" in owners(p) and p != RACY]
    clock = [p for p in planned if p not in real_time and p != RACY]
    with concurrent.futures.ThreadPoolExecutor(len(workers)) as pool:
        running = [pool.submit(work, w, part)
                   for w, part in zip(workers, share(clock, planned, len(workers)))]
        for r in running:
            r.result()
    work(workers[0], sorted(real_time))
    if RACY in planned:
        work(racy, [RACY])
    return outcomes


def report(planned, outcomes, listed, whole):
    """Prints the survivors and the score; gives the exit status. The least
    score holds for a whole run, not for a few files tried with --only."""
    survivors, killed, failed_build, used = [], 0, 0, set()
    for path in sorted(outcomes):
        for m, outcome in outcomes[path]:
            if outcome == "killed":
                killed += 1
                if m.key() in listed:
                    print(f"listed as equivalent, but killed: {m.describe()}")
            elif outcome == "did not compile":
                failed_build += 1
            else:
                survivors.append(m)
                used.add(m.key())
    unexplained = [m for m in survivors if m.key() not in listed]
    for m in survivors:
        print(f"survived: {m.describe()}" +
              ("" if m in unexplained else "  (equivalent)"))
    for key in sorted(set(listed) - used):
        if key[0] not in planned:
            continue
        if not any(m.key() == key for m in planned[key[0]]):
            print(f"no such mutant any more: {key[0]}: `{key[1]}` -> `{key[2]}`")
    compiled = killed + len(survivors)
    score = 100.0 * killed / compiled if compiled else 0.0
    for m in unexplained:
        print(f"not explained: {m.describe()}")
    print(f"mutation: {killed} of {compiled} mutants killed ({score:.1f}%), "
          f"{len(survivors) - len(unexplained)} judged equivalent, "
          f"{failed_build} did not compile")
    if unexplained:
        print("A test should fail for each mutant not explained; where none "
              "can, list it in tests/mutation/equivalent.txt with the reason.")
        return 1
    if whole and score < LEAST_SCORE:
        print(f"mutation: fewer than {LEAST_SCORE:.0f}% killed")
        return 1
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--only", nargs="+", default=[],
                        help="mutate only these files (paths from the root)")
    args = parser.parse_args()
    started = time.monotonic()
    os.makedirs(WORK, exist_ok=True)
    counts = measure_coverage()
    planned = plan(counts, set(args.only))
    print(f"mutation: {sum(map(len, planned.values()))} mutants in "
          f"{len(planned)} files", flush=True)
    outcomes = judge_all(planned)
    status = report(planned, outcomes, read_equivalent(), not args.only)
    print(f"mutation: {time.monotonic() - started:.0f} s")
    return status


if __name__ == "__main__":
    sys.exit(main())
