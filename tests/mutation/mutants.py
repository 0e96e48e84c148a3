"""The mutants of one C++ source file: small faults, one at a time, made by a
fixed set of operators on its tokens.

The same text always gives the same mutants in the same order. The operators
rely on the project's clang-format style to tell a binary operator from a
declarator: binary operators stand between spaces (`a & b`, `a < b`), while
references, pointers and template brackets do not (`Foo& f`, `vector<int>`).
"""

import re
from dataclasses import dataclass

# Binary operators and what each becomes: a boundary moved, a comparison
# negated, an arithmetic or bitwise operator swapped for its neighbour.
BINARY = {
    "<": ["<="], "<=": ["<"], ">": [">="], ">=": [">"],
    "==": ["!="], "!=": ["=="],
    "+": ["-"], "-": ["+"], "*": ["/"], "/": ["*"], "%": ["/"],
    "<<": [">>"], ">>": ["<<"], "&": ["|"], "|": ["&"], "^": ["|"],
    "&&": ["||"], "||": ["&&"],
    "+=": ["-="], "-=": ["+="], "*=": ["/="], "/=": ["*="],
    "|=": ["&="], "&=": ["|="], "<<=": [">>="], ">>=": ["<<="],
}
INCREMENTS = {"++": "--", "--": "++"}

# Longest first, so that `<<=` is one token and not `<<` then `=`.
PUNCTUATORS = sorted(
    "<<= >>= ... -> ++ -- << >> <= >= == != && || += -= *= /= %= &= |= ^= "
    ":: < > = + - * / % & | ^ ! ~ ? : ; , . ( ) [ ] { } #".split(),
    key=len, reverse=True)

TOKEN = re.compile(
    r"(?P<space>\s+)"
    r"|(?P<comment>//.*)"
    r"|(?P<string>\"(?:\\.|[^\"\\])*\"|'(?:\\.|[^'\\])*')"
    r"|(?P<number>(?:0[xX][0-9A-Fa-f']+|\d[\d']*)(?:\.\d*)?[uUlLfF]*)"
    r"|(?P<name>[A-Za-z_]\w*)"
    r"|(?P<punct>" + "|".join(re.escape(p) for p in PUNCTUATORS) + r")"
    r"|(?P<other>.)")

# Statements that start with a name but are no call to drop.
KEYWORDS = {"return", "if", "while", "for", "switch", "case", "else", "do",
            "sizeof", "static_assert", "delete", "throw", "goto", "using",
            "namespace", "template", "typedef", "struct", "class", "enum"}


@dataclass(frozen=True)
class Token:
    kind: str
    text: str
    start: int

    @property
    def end(self):
        return self.start + len(self.text)


@dataclass(frozen=True)
class Mutant:
    path: str      # as given, relative to the tree
    line: int      # 1-based, the first line changed
    count: int     # how many lines it replaces
    new: tuple     # the lines that replace them
    before: str    # the first changed line, as it was (stripped)
    after: str     # what the change leaves there (stripped)

    def key(self):
        """What names the mutant wherever its line moves to."""
        return (self.path, self.before, self.after)

    def describe(self):
        return f"{self.path}:{self.line}: `{self.before}` -> `{self.after}`"


def tokens(line):
    """The tokens of one line (block comments already blanked)."""
    out = []
    for m in TOKEN.finditer(line):
        if m.lastgroup not in ("space", "comment"):
            out.append(Token(m.lastgroup, m.group(), m.start()))
    return out


def blank_block_comments(lines):
    """The lines with /* ... */ comments turned into spaces."""
    out, inside = [], False
    for line in lines:
        chars, i = list(line), 0
        while i < len(line):
            if inside:
                if line.startswith("*/", i):
                    chars[i:i + 2] = "  "
                    inside, i = False, i + 2
                    continue
                chars[i] = " "
            elif line.startswith("/*", i):
                chars[i:i + 2] = "  "
                inside, i = True, i + 2
                continue
            elif line.startswith("//", i):
                break
            elif line[i] in "\"'":
                m = re.compile(r"\"(?:\\.|[^\"\\])*\"|'(?:\\.|[^'\\])*'").match(line, i)
                if m:
                    i = m.end()
                    continue
            i += 1
        out.append("".join(chars))
    return out


def spaced(line, tok):
    """Whether `tok` stands between spaces: a binary operator."""
    return (0 < tok.start and line[tok.start - 1] == " " and
            tok.end < len(line) and line[tok.end] == " ")


def integer(text):
    """The value of an integer literal, its suffix and whether it is hex;
    None for a floating literal."""
    m = re.fullmatch(r"(0[xX][0-9A-Fa-f']+|\d[\d']*)([uUlL]*)", text)
    if not m:
        return None
    digits = m.group(1).replace("'", "")
    hexa = digits[:2].lower() == "0x"
    return int(digits, 16 if hexa else 10), m.group(2), hexa, m.group(1)


def spell(value, like):
    """`value` written as the literal `like` was (hex width, separators)."""
    _, suffix, hexa, body = like
    if hexa:
        width = len(body) - 2
        return f"{body[:2]}{value:0{width}X}{suffix}"
    text = str(value)
    if "'" in body:
        text = f"{value:,}".replace(",", "'")
    return text + suffix


def replace(line, tok, text):
    return line[:tok.start] + text + line[tok.end:]


def closing(toks, i):
    """The index of the bracket that closes toks[i], or None on this line."""
    depth = 0
    for j in range(i, len(toks)):
        if toks[j].text in "([{":
            depth += 1
        elif toks[j].text in ")]}":
            depth -= 1
            if depth == 0:
                return j
    return None


def statement_end(code, first):
    """The last line of the statement that starts on line `first`: where its
    brackets balance and a `;` ends it, within a few lines; None when the
    line is no statement's start (a definition, a block)."""
    depth = 0
    for n in range(first, min(first + 8, len(code))):
        for tok in tokens(code[n]):
            if tok.text in "([{":
                depth += 1
            elif tok.text in ")]}":
                depth -= 1
        text = code[n].rstrip()
        if depth == 0 and text.endswith(";"):
            return n
        if depth < 0 or (depth == 0 and not re.search(r"[-+*/%|&^<>=?:,]$", text)):
            return None
    return None


def statement_starts(toks):
    """Where statements start on a line: its first token, and the one after
    a leading `if (...)`, `while (...)`, `for (...)` or `else`."""
    starts = [0]
    i = 0
    while i < len(toks):
        if toks[i].text == "else":
            i += 1
        elif toks[i].text in ("if", "while", "for") and i + 1 < len(toks) and toks[i + 1].text == "(":
            end = closing(toks, i + 1)
            if end is None:
                break
            i = end + 1
        else:
            break
        if i < len(toks):
            starts.append(i)
    return sorted(set(starts))


CALL = re.compile(r"[A-Za-z_][\w:]*(?:(?:\.|->)[A-Za-z_]\w*)*\(")


def statement_mutants(raw, code, lexed, n):
    """A call statement dropped, a returned value replaced: (first line,
    new lines) for each."""
    out = []
    toks = lexed[n]
    for s in statement_starts(toks):
        tok = toks[s]
        semi = next((j for j in range(s, len(toks)) if toks[j].text == ";"), None)
        if semi is not None and closing_depth_ok(toks, s, semi):
            # The statement ends on this line.
            head, tail = raw[n][:tok.start], raw[n][toks[semi].end:]
            body = raw[n][tok.start:toks[semi].start]
            if tok.text == "return":
                value = body[len("return"):].strip()
                new = replacement(value)
                if new is not None:
                    out.append((head + f"return {new};" + tail,))
            elif tok.kind == "name" and tok.text not in KEYWORDS and CALL.match(body):
                if closing(toks, next(j for j in range(s, semi) if toks[j].text == "(")) == semi - 1:
                    out.append((head + ";" + tail,))
        elif s == 0:
            end = statement_end(code, n)
            if end is None or end == n:
                continue
            lines = " ".join(code[m].strip() for m in range(n, end + 1))
            indent = raw[n][:len(raw[n]) - len(raw[n].lstrip())]
            if tok.text == "return":
                new = replacement(lines[len("return"):].rstrip(";").strip())
                if new is not None:
                    out.append((indent + f"return {new};",) + ("",) * (end - n))
            elif tok.kind == "name" and tok.text not in KEYWORDS and CALL.match(lines) \
                    and lines.endswith(");"):
                out.append((indent + ";",) + ("",) * (end - n))
    return out


def closing_depth_ok(toks, s, semi):
    """Whether the brackets between toks[s] and the `;` at `semi` balance."""
    depth = 0
    for t in toks[s:semi]:
        depth += t.text in "([{"
        depth -= t.text in ")]}"
        if depth < 0:
            return False
    return depth == 0


def replacement(value):
    """What a returned `value` is replaced with, or None to leave it."""
    if value in ("", "{}", "std::nullopt", "nullptr"):
        return None  # already what `{}` gives
    if value in ("true", "false"):
        return "false" if value == "true" else "true"
    if integer(value) is not None:
        return None  # the constants' own mutants change it
    return "{}"


def row(toks):
    """A table row's tokens, without the backslash that continues a macro."""
    return [t for t in toks if t.text != "\\"]


def numbered_shape(toks):
    return tuple("#" if t.kind == "number" else t.text for t in row(toks))


def token_mutants(line, toks):
    """(new line) for each change of a single token or condition."""
    out = []
    for i, tok in enumerate(toks):
        if tok.kind == "punct" and tok.text in BINARY and spaced(line, tok):
            out += [replace(line, tok, r) for r in BINARY[tok.text]]
        elif tok.kind == "punct" and tok.text in INCREMENTS:
            out.append(replace(line, tok, INCREMENTS[tok.text]))
        elif (tok.text == "!" and i + 1 < len(toks) and
              (toks[i + 1].kind == "name" or toks[i + 1].text == "(")):
            out.append(line[:tok.start] + line[tok.end:])
        elif tok.kind == "number":
            lit = integer(tok.text)
            if lit is None:
                continue
            value = lit[0]
            for v in ([value + 1, value - 1] if value > 0 else [value + 1]):
                out.append(replace(line, tok, spell(v, lit)))
        elif tok.text in ("if", "while") and i + 1 < len(toks) and toks[i + 1].text == "(":
            end = closing(toks, i + 1)
            if end is not None:
                inner = line[toks[i + 1].end:toks[end].start]
                out.append(line[:toks[i + 1].end] + f"!({inner})" +
                           line[toks[end].start:])
    return out


def brace_group_swaps(line, toks):
    """Neighbouring rows of a table on one line ({0, 0xC0}, {1, 0xC1}),
    each number that differs swapped with its neighbour's."""
    groups, i = [], 0
    while i < len(toks):
        if toks[i].text == "{":
            end = closing(toks, i)
            if end is None:
                break
            inner = toks[i + 1:end]
            if inner and all(t.text not in "{}" for t in inner):
                groups.append(inner)
            i = end + 1 if inner and all(t.text not in "{}" for t in inner) else i + 1
        else:
            i += 1
    out = []
    for a, b in zip(groups, groups[1:]):
        out += swaps_between(line, a, line, b, same_line=True)
    return out


def swaps_between(line_a, a, line_b, b, same_line=False):
    """For rows `a` and `b` of one shape, each number that differs swapped;
    gives (new line a, new line b), or new line when both are one line."""
    out = []
    if numbered_shape(a) != numbered_shape(b):
        return out
    for ta, tb in zip(row(a), row(b)):
        if ta.kind != "number" or ta.text == tb.text:
            continue
        if same_line:
            # Right one first, so that the left's columns still hold.
            out.append(replace(replace(line_a, tb, ta.text), ta, tb.text))
        else:
            out.append((replace(line_a, ta, tb.text), replace(line_b, tb, ta.text)))
    return out


def file_mutants(path, text, eligible):
    """Every mutant of `text` (the file at `path`) on the lines that
    `eligible(line_number)` admits, in the order of the lines."""
    raw = text.split("\n")
    code = blank_block_comments(raw)
    lexed = [tokens(line) for line in code]
    out, seen = [], set()

    def add(n, new):
        new = new if isinstance(new, tuple) else (new,)
        if new == tuple(raw[n:n + len(new)]) or (n, new) in seen:
            return
        seen.add((n, new))
        after = " / ".join(x.strip() for x in new if x.strip())
        out.append(Mutant(path, n + 1, len(new), new, raw[n].strip(), after))

    for n, line in enumerate(code):
        toks = lexed[n]
        stripped = line.strip()
        if not toks or not eligible(n + 1):
            continue
        if re.match(r"#\s*(include|if|ifdef|ifndef|elif|else|endif|pragma|undef)\b", stripped):
            continue
        if stripped.startswith("static_assert"):
            continue
        # Block comments are blanked in `line`, so columns hold in raw[n].
        for new in token_mutants(raw[n], toks):
            add(n, new)
        for new in brace_group_swaps(raw[n], toks):
            add(n, new)
        # The next line's row of the same table.
        if n + 1 < len(code) and eligible(n + 2) and any(t.kind == "number" for t in toks):
            for pair in swaps_between(raw[n], toks, raw[n + 1], lexed[n + 1]):
                add(n, pair)
        for new in statement_mutants(raw, code, lexed, n):
            add(n, new)
    return out
