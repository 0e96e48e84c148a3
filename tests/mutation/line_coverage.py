"""Which lines of the library the tests run, from gcov's JSON reports of a
build made with --coverage after its suites have run."""

import gzip
import json
import os
import subprocess
import tempfile


def line_counts(build_dir, source_root):
    """{path relative to source_root: {line: times run}}, summed over every
    object that holds the line (a header's inline code is in many)."""
    notes = []
    for top, _, files in os.walk(build_dir):
        notes += [os.path.join(top, f) for f in files if f.endswith(".gcda")]
    counts = {}
    root = os.path.realpath(source_root) + os.sep
    for gcda in sorted(notes):
        # One directory each: gcov names its reports after the sources, and
        # two objects may hold the same header.
        with tempfile.TemporaryDirectory() as scratch:
            subprocess.run(["gcov", "--json-format", "--object-directory",
                            os.path.dirname(gcda), gcda],
                           cwd=scratch, check=True, capture_output=True)
            for name in sorted(os.listdir(scratch)):
                with gzip.open(os.path.join(scratch, name), "rt") as f:
                    report = json.load(f)
                add(counts, report, root)
    return counts


def add(counts, report, root):
    """Adds one gcov report's line counts under `root` to `counts`."""
    cwd = report.get("current_working_directory", "")
    for entry in report["files"]:
        path = os.path.realpath(os.path.join(cwd, entry["file"]))
        if not path.startswith(root):
            continue
        lines = counts.setdefault(path[len(root):], {})
        for line in entry["lines"]:
            n = line["line_number"]
            lines[n] = lines.get(n, 0) + line["count"]


def runs(counts, path):
    """A test of whether line n of `path` is worth mutating: any line the
    tests ran, and any line gcov has no code for (a constant, a table row, a
    constexpr function the compiler evaluated); never one they did not run.
    A file with no report at all is not mutated."""
    lines = counts.get(path)
    if lines is None:
        return None
    return lambda n: lines.get(n, 1) > 0
