"""The fourteen exports (ordinal, name, argument count), read from the
tests' own hand-written list in export_list.h, so that the scripts check the
built artefacts against the same rows as the C++ tests."""
import os
import re

_HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "export_list.h")


def rows():
    """[(ordinal, name, argc), ...] in ordinal order; exactly fourteen."""
    with open(_HEADER, encoding="utf-8") as f:
        found = re.findall(r'^\s*\{(\d+), "([A-Za-z]+)", (\d+)\},', f.read(), re.M)
    result = [(int(o), n, int(a)) for o, n, a in found]
    if [o for o, _, _ in result] != list(range(1, 15)):
        raise RuntimeError(f"{_HEADER}: expected ordinals 1 to 14, read {result}")
    return result


EXPORTS = rows()
