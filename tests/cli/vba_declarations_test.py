#!/usr/bin/python3
"""The VBA and VB6 module (hosts/vba/Pelcor.bas) against the tests' own list
of the fourteen exports (tests/support/export_list.h). No Office here, so
the module is read as VBA's compiler would read its declarations:

- both branches of its one `#If VBA7 Then ... #Else ... #End If` declare
  exactly the fourteen, each once: Office 2010 and later take the first
  (every line PtrSafe), VB6 and older Office the second (none PtrSafe);
- each is a Function in Lib "Pelcor.DLL" whose entry point (its Alias, or
  else its name) is the export's exact name, since Windows looks exports up
  by case; a name that differs from its Alias other than in case would call
  one function by another's name;
- each takes as many parameters as the export has arguments, every one
  `ByVal ... As Long` (VBA passes ByRef unless told, and Integer is 16
  bits), and gives `As Long`;
- the two branches agree, line for line, but for PtrSafe;
- every call of the fourteen outside the declarations (the example) gives
  as many arguments as the export takes;
- the file is ASCII with CRLF line ends, as the VBA editor imports it.

Usage: vba_declarations_test.py [MODULE]
"""
import os
import re
import sys

_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(_ROOT, "tests", "support"))
import export_list  # noqa: E402

MODULE = os.path.join(_ROOT, "hosts", "vba", "Pelcor.bas")
LIBRARY = "Pelcor.DLL"

DECLARE = re.compile(
    r"^(?:(?P<scope>Public|Private)\s+)?Declare\s+(?P<ptrsafe>PtrSafe\s+)?"
    r"(?P<kind>Function|Sub)\s+(?P<name>\w+)\s+Lib\s+\"(?P<lib>[^\"]*)\"\s*"
    r"(?:Alias\s+\"(?P<alias>[^\"]*)\"\s*)?\((?P<params>[^()]*)\)\s*"
    r"(?:As\s+(?P<result>\w+))?\s*$", re.I)
PARAMETER = re.compile(r"^ByVal\s+\w+\s+As\s+Long$", re.I)
LONG = re.compile(r"^Long$", re.I)


def logical_lines(text):
    """(line number, code) with comments and string contents blanked and
    continuation lines (` _`) joined; directives are kept as they are."""
    lines, pending, first = [], "", None
    for number, raw in enumerate(text.splitlines(), 1):
        code = strip_comment(raw)
        if first is None:
            first = number
        if code.rstrip().endswith(" _"):
            pending += code.rstrip()[:-1]
            continue
        lines.append((first, (pending + code).strip()))
        pending, first = "", None
    return lines


def strip_comment(line):
    """The line up to its comment (' or Rem), strings left whole."""
    quoted = False
    for i, ch in enumerate(line):
        if ch == '"':
            quoted = not quoted
        elif ch == "'" and not quoted:
            return line[:i]
    if re.match(r"^\s*Rem(\s|$)", line, re.I):
        return ""
    return line


def blank_strings(code):
    return re.sub(r'"[^"]*"', '""', code)


def split_branches(lines, failures):
    """{'VBA7': [...], 'else': [...]}: the declarations of each branch, as
    (line, match); a declaration or directive anywhere else is a failure."""
    branches = {"VBA7": [], "else": []}
    where = None
    seen_if = False
    for number, code in lines:
        directive = re.match(r"^#\s*(\w+(?:\s+If)?)\b(.*)$", code, re.I)
        if directive:
            word = re.sub(r"\s+", " ", directive.group(1)).lower()
            rest = directive.group(2).strip()
            if word == "if" and re.fullmatch(r"VBA7\s+Then", rest, re.I) \
                    and not seen_if:
                where, seen_if = "VBA7", True
            elif word == "else" and where == "VBA7" and not rest:
                where = "else"
            elif word == "end if" and where == "else":
                where = None
            else:
                failures.append(f"line {number}: unexpected directive {code!r}"
                                " (the module has one #If VBA7 Then, #Else,"
                                " #End If)")
            continue
        if re.search(r"\bDeclare\b", code, re.I):
            match = DECLARE.match(code)
            if not match:
                failures.append(f"line {number}: not a declaration that "
                                f"this check reads: {code!r}")
            elif where is None:
                failures.append(f"line {number}: {match['name']} is declared "
                                "outside the #If VBA7 Then ... #Else blocks")
            else:
                branches[where].append((number, match))
    if where is not None or not seen_if:
        failures.append("no complete #If VBA7 Then ... #Else ... #End If")
    return branches


def check_branch(branch, declarations, failures):
    """The fourteen, each once, with the right entry point and signature."""
    by_name = {name: (ordinal, argc)
               for ordinal, name, argc in export_list.EXPORTS}
    by_ordinal = {f"#{ordinal}": name
                  for ordinal, name, _ in export_list.EXPORTS}
    entries = []
    for number, m in declarations:
        where = f"{branch} branch, line {number} ({m['name']})"
        alias = m["alias"]
        entry = by_ordinal.get(alias, alias) if alias else m["name"]
        entries.append(entry)
        if entry not in by_name:
            failures.append(f"{where}: entry point {entry!r} is not an export"
                            " (names are looked up by exact case)")
            continue
        if m["name"].lower() != entry.lower():
            failures.append(f"{where}: declared as {m['name']} but bound to "
                            f"{entry}")
        _, argc = by_name[entry]
        want_ptrsafe = branch == "VBA7"
        if bool(m["ptrsafe"]) != want_ptrsafe:
            failures.append(f"{where}: PtrSafe {'missing' if want_ptrsafe else 'where VB6 does not know it'}")
        if m["lib"] != LIBRARY:
            failures.append(f"{where}: Lib {m['lib']!r}, expected {LIBRARY!r}")
        if m["kind"].lower() != "function":
            failures.append(f"{where}: a Sub; the export gives a result")
        if not (m["result"] and LONG.match(m["result"])):
            failures.append(f"{where}: result As {m['result']}, expected Long")
        params = [p.strip() for p in m["params"].split(",") if p.strip()]
        if len(params) != argc:
            failures.append(f"{where}: {len(params)} parameters, the export "
                            f"takes {argc}")
        for p in params:
            if not PARAMETER.match(p):
                failures.append(f"{where}: parameter {p!r}, expected "
                                "ByVal <name> As Long")
    want = [name for _, name, _ in export_list.EXPORTS]
    for name in want:
        if entries.count(name) != 1:
            failures.append(f"{branch} branch: {name} declared "
                            f"{entries.count(name)} times")


def normalized(match):
    """A declaration as VBA reads it, less PtrSafe."""
    return re.sub(r"\s+", " ", re.sub(r"\bPtrSafe\s+", "", match.group(0),
                                      flags=re.I)).lower()


def check_calls(lines, failures):
    """Every use of one of the fourteen outside a declaration is a call with
    the export's number of arguments in parentheses."""
    argcs = {name.lower(): argc for _, name, argc in export_list.EXPORTS}
    calls = 0
    for number, code in lines:
        if code.startswith("#") or re.search(r"\bDeclare\b", code, re.I):
            continue
        code = blank_strings(code)
        for use in re.finditer(r"\b(\w+)\b", code):
            name = use.group(1)
            if name.lower() not in argcs:
                continue
            qualifier = re.search(r"(\w*)\.$", code[:use.start()])
            if qualifier and qualifier.group(1).lower() != "pelcor":
                continue  # another object's member of the same name
            args = call_arguments(code, use.end())
            if args is None:
                failures.append(f"line {number}: {name} used without an "
                                "argument list in parentheses")
            elif len(args) != argcs[name.lower()]:
                failures.append(f"line {number}: {name} called with "
                                f"{len(args)} arguments, takes "
                                f"{argcs[name.lower()]}")
            calls += 1
    return calls


def call_arguments(code, at):
    """The top-level arguments of the parenthesised list at `at`, or None."""
    rest = code[at:].lstrip()
    if not rest.startswith("("):
        return None
    depth, args, current = 0, [], ""
    for ch in rest:
        if ch == "(":
            depth += 1
            if depth == 1:
                continue
        elif ch == ")":
            depth -= 1
            if depth == 0:
                break
        if ch == "," and depth == 1:
            args.append(current)
            current = ""
        else:
            current += ch
    args.append(current)
    return [] if args == [""] or not "".join(args).strip() else args


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else MODULE
    with open(path, "rb") as f:
        raw = f.read()
    failures = []
    if any(b > 0x7F for b in raw):
        failures.append("non-ASCII bytes: the VBA editor reads the file in "
                        "the system's code page")
    if raw.count(b"\n") != raw.count(b"\r\n") or not raw.endswith(b"\r\n"):
        failures.append("line ends are not all CRLF: the VBA editor then "
                        "imports the Attribute line as code")
    text = raw.decode("ascii", "replace")
    if not text.startswith('Attribute VB_Name = "Pelcor"\r\n'):
        failures.append('the first line is not Attribute VB_Name = "Pelcor"')

    lines = logical_lines(text)
    branches = split_branches(lines, failures)
    for branch, declarations in branches.items():
        check_branch(branch, declarations, failures)
    vba7 = [normalized(m) for _, m in branches["VBA7"]]
    legacy = [normalized(m) for _, m in branches["else"]]
    if vba7 != legacy:
        for i in range(max(len(vba7), len(legacy))):
            a = vba7[i] if i < len(vba7) else None
            b = legacy[i] if i < len(legacy) else None
            if a != b:
                failures.append(f"the branches differ at declaration {i + 1}:"
                                f" {a!r} against {b!r}")
    if not any(re.match(r"^Public\s+Sub\s+PelcorExample\s*\(\s*\)$", code,
                        re.I) for _, code in lines):
        failures.append("no Public Sub PelcorExample()")
    calls = check_calls(lines, failures)

    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    print(f"{path}: both branches declare the fourteen exports as listed; "
          f"{calls} calls with the right argument counts")
    return 0


if __name__ == "__main__":
    sys.exit(main())
