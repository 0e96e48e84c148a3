"""Makes the pelcor command's manual page from its own help, so that the page
says what the command that it ships with says: the top-level help gives the
name, the description and the list of subcommands, and each subcommand's
`--help` its section. Written gzipped at the highest level and without a time
stamp, as Debian installs manual pages.

Run: make_manpage.py PELCOR OUTPUT.1.gz VERSION DATE
Only Python's standard library.
"""

import gzip
import re
import subprocess
import sys

# An entry of a group, as CLI11 lays it out: two spaces, the name, padding to
# a column, the text (on the next line when the name reaches the column).
ENTRY = re.compile(r"^  (\S.*?)(?: {2,}(\S.*))?$")


def help_of(pelcor, words):
    """The help text of `pelcor WORDS --help`; fails the build if it fails."""
    p = subprocess.run([pelcor, *words, "--help"], text=True,
                       capture_output=True, timeout=60, check=False)
    if p.returncode != 0 or not p.stdout.strip():
        sys.exit(f"make_manpage: {' '.join(['pelcor', *words, '--help'])} "
                 f"gave status {p.returncode}:\n{p.stdout}{p.stderr}")
    return p.stdout


def parse(text):
    """CLI11's help: the description, the usage line, the groups (each a
    title and its (name, text) entries, in order) and the footer."""
    description, usage, groups, footer = [], "", [], []
    lines = text.splitlines()
    i = 0
    while i < len(lines) and not lines[i].startswith("Usage:"):
        description.append(lines[i])
        i += 1
    if i < len(lines):
        usage = lines[i][len("Usage:"):].strip()
        i += 1
    while i < len(lines):
        line = lines[i]
        following = lines[i + 1] if i + 1 < len(lines) else ""
        if re.fullmatch(r"\S.*:", line) and ENTRY.match(following):
            entries = []
            i += 1
            while i < len(lines) and lines[i].startswith("  "):
                m = ENTRY.match(lines[i])
                if m:
                    entries.append([m.group(1), m.group(2) or ""])
                elif entries:  # a description's next line, or its only one
                    entries[-1][1] = (entries[-1][1] + "\n"
                                      + lines[i].strip()).strip()
                i += 1
            groups.append((line[:-1], entries))
            continue
        footer.append(line)
        i += 1
    return ("\n".join(description).strip(), usage, groups,
            "\n".join(footer).strip())


def roff(text):
    """Text as roff: backslashes kept, a dash that starts a word a minus
    sign (options), and no line taken for a request."""
    out = []
    for line in text.replace("\\", "\\e").splitlines():
        if not line.strip():
            continue  # a blank line would be a blank line on the page
        line = re.sub(r"(^|[\s(\[|,=])-", r"\1\\-", line.strip())
        line = re.sub(r"(\\-)-", r"\1\\-", line)
        if line.startswith((".", "'")):
            line = "\\&" + line
        out.append(line)
    return out


def paragraphs(text):
    """Paragraphs of text as roff, one .PP between each."""
    out = []
    for block in re.split(r"\n\s*\n", text.strip()):
        if out:
            out.append(".PP")
        out += roff(block)
    return out


def entries_of(groups, top):
    """Every group's entries as tagged paragraphs, under the group's title
    (but for the top's options, which have a section of their own). The
    help option is told once, at the top."""
    out = []
    for title, entries in groups:
        if title == "Subcommands":
            continue
        shown = [e for e in entries if top or e[0] != "-h,--help"]
        if not shown:
            continue
        if not (top and title == "Options"):
            out += [".PP", ".I", *roff(title + ":")]
        for name, text in shown:
            out += [".TP", ".B", *roff(name)]
            out += roff(text.replace("\n", " ")) or ["\\&"]
    return out


def subcommands(groups):
    """The names that the help lists under Subcommands."""
    return [name for title, entries in groups if title == "Subcommands"
            for name, _ in entries]


def section(pelcor, words, top_footer):
    """The page's section for `pelcor WORDS`, its own subcommands after it.
    A footer that only repeats the top one (CLI11 hands it down) is left
    out."""
    description, usage, groups, footer = parse(help_of(pelcor, words))
    out = [".SS", *roff(usage)]
    if description:
        out += paragraphs(description)
    out += entries_of(groups, top=False)
    footer = footer.removesuffix(top_footer).strip()
    if footer:
        out += [".PP", *paragraphs(footer)]
    for sub in subcommands(groups):
        out += section(pelcor, [*words, sub], top_footer)
    return out


def page(pelcor, version, date):
    description, usage, groups, footer = parse(help_of(pelcor, []))
    # "pelcor: what it does." gives the NAME line's "what it does".
    what = re.sub(r"^pelcor:\s*", "", description.split("\n\n")[0])
    what = " ".join(what.split()).rstrip(".")
    names = subcommands(groups)
    if not names:
        sys.exit("make_manpage: `pelcor --help` lists no subcommands:\n"
                 + usage)
    out = [
        f'.\\" The pelcor command\'s manual page, made from its help by '
        "make_manpage.py.",
        f'.TH PELCOR 1 "{date}" "pelcor {version}" "User Commands"',
        ".SH NAME", "pelcor \\- " + roff(what)[0],
        ".SH SYNOPSIS", ".B pelcor", ".I SUBCOMMAND", ".RI [ OPTIONS ]",
        ".SH DESCRIPTION", *paragraphs(description),
    ]
    if footer:
        out += [".PP", *paragraphs(footer)]
    out += [".SH OPTIONS", *entries_of(groups, top=True)]
    out += [".SH SUBCOMMANDS"]
    for title, entries in groups:
        if title == "Subcommands":
            for name, text in entries:
                out += [".TP", ".B", *roff(name),
                        *roff(text.replace("\n", " "))]
    for name in names:
        out += section(pelcor, [name], footer)
    return "\n".join(out) + "\n"


def main():
    pelcor, output, version, date = sys.argv[1:5]
    text = page(pelcor, version, date).encode("utf-8")
    # No name and no time in the header: the same page gives the same file.
    with open(output, "wb") as f:
        with gzip.GzipFile(filename="", mode="wb", compresslevel=9,
                           fileobj=f, mtime=0) as gz:
            gz.write(text)


if __name__ == "__main__":
    main()
