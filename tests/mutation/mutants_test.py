"""The mutation operators on small fixtures: the faults they plant, and the
places they must leave alone (templates, references, includes, strings,
comments), where a mutant would only fail to compile or plant nothing."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mutants  # noqa: E402


def changes(text, eligible=lambda n: True):
    return [(m.line, m.after) for m in mutants.file_mutants("f.cpp", text, eligible)]


class Operators(unittest.TestCase):
    CASES = [
        # (what, source line, some of the lines it must become)
        ("a boundary moved", "if (n < limit) return;",
         ["if (n <= limit) return;", "if (!(n < limit)) return;"]),
        ("a comparison negated", "ok = a == b;", ["ok = a != b;"]),
        ("arithmetic swapped", "t = a + b * c;", ["t = a - b * c;", "t = a + b / c;"]),
        ("shifts and bits", "u = b << 8 | c;", ["u = b >> 8 | c;", "u = b << 8 & c;"]),
        ("logic swapped, a negation dropped", "if (!ok && ready) go();",
         ["if (!ok || ready) go();", "if (ok && ready) go();"]),
        ("a step reversed", "for (int i = 0; i < n; ++i) {", ["for (int i = 0; i < n; --i) {"]),
        ("constants one up and down, in their own spelling",
         "x = 0x0F + 1'000;", ["x = 0x10 + 1'000;", "x = 0x0E + 1'000;",
                               "x = 0x0F + 1'001;", "x = 0x0F + 999;"]),
        ("neighbours in a table swapped", "T t[] = {{1, 0xC0}, {2, 0xC1}};",
         ["T t[] = {{2, 0xC0}, {1, 0xC1}};", "T t[] = {{1, 0xC1}, {2, 0xC0}};"]),
        ("a call dropped", "  os::Sleep(ms);", [";"]),
        ("a call dropped after an if", "if (ok) Flush(h);", ["if (ok) ;"]),
        ("a returned value replaced", "return Lookup(rows, key);", ["return {};"]),
        ("a returned truth flipped", "if (bad) return true;", ["if (bad) return false;"]),
    ]

    def test_each_operator_plants_its_fault(self):
        for what, line, expected in self.CASES:
            got = [after for _, after in changes(line)]
            for e in expected:
                self.assertIn(e, got, what)

    UNTOUCHED = [
        ("template brackets and casts", "auto v = static_cast<std::uint8_t>(x);", ["<=", ">=", "<<"]),
        ("a reference and a pointer", "const Foo& f = *p;", ["|", "/"]),
        ("an include", "#include <vector>", None),
        ("a returned constant or nothing", "return std::nullopt;", ["{}"]),
        ("a compile-time check", "static_assert(sizeof(T) == 4);", None),
    ]

    def test_leaves_alone_what_has_no_fault_to_plant(self):
        for what, line, marks in self.UNTOUCHED:
            got = [after for _, after in changes(line)]
            if marks is None:
                self.assertEqual(got, [], what)
            for mark in marks or []:
                self.assertFalse([g for g in got if mark in g and g != line], (what, got))

    def test_strings_and_comments_are_not_code(self):
        # Only the call itself can go.
        self.assertEqual(changes('Log("a < b", 3);  // 3 < 4'),
                         [(1, 'Log("a < b", 4);  // 3 < 4'),
                          (1, 'Log("a < b", 2);  // 3 < 4'), (1, ";  // 3 < 4")])

    def test_block_comments_are_not_code(self):
        text = "/* a < b,\n   x = 1 + 2 */\ny = 3;"
        self.assertEqual(changes(text), [(3, "y = 4;"), (3, "y = 2;")])

    def test_rows_on_neighbouring_lines_swap_whole(self):
        text = "X(9600, 0x12) \\\nX(4800, 0x13)"
        got = [m for m in mutants.file_mutants("f.h", text, lambda n: True) if m.count == 2]
        self.assertEqual([m.new for m in got],
                         [("X(4800, 0x12) \\", "X(9600, 0x13)"),
                          ("X(9600, 0x13) \\", "X(4800, 0x12)")])

    def test_a_call_over_several_lines_is_dropped_whole(self):
        text = "  Put(at,\n      {a, b});\nnext();"
        dropped = [m for m in mutants.file_mutants("f.cpp", text, lambda n: True)
                   if m.line == 1 and m.after == ";"]
        self.assertEqual([m.count for m in dropped], [2])

    def test_only_lines_the_tests_ran(self):
        text = "a = 1;\nb = 2;"
        self.assertEqual({n for n, _ in changes(text, lambda n: n == 2)}, {2})

    def test_the_key_survives_a_move(self):
        one = mutants.file_mutants("f.cpp", "x = 1;", lambda n: True)
        two = mutants.file_mutants("f.cpp", "\n\nx = 1;", lambda n: True)
        self.assertEqual([m.key() for m in one], [m.key() for m in two])
        self.assertNotEqual(one[0].line, two[0].line)


if __name__ == "__main__":
    unittest.main()
