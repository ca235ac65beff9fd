#!/usr/bin/env python3
"""The reader of scripts/long_functions.py: which braces it measures as
function bodies, under which names, and over which lines."""
import importlib.util
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("long_functions", os.path.join(HERE, "..", "scripts", "long_functions.py"))
long_functions = importlib.util.module_from_spec(spec)
spec.loader.exec_module(long_functions)


def functions(source):
    return list(long_functions.functions_in(long_functions.blank_non_code(source)))


# (what the case shows, source, the functions found: name, first line, last line)
CASES = [
    ("a free function, from its name's line to its closing brace",
     "int Add(int a,\n        int b) {\n    return a + b;\n}\n",
     [("Add", 1, 4)]),
    ("braces in comments, strings, characters and raw strings are not code",
     'void F() {\n    // }\n    /* { */\n    const char* s = "}";\n    char c = \'{\';\n'
     '    auto r = R"x(}})x";\n}\nvoid G() {}\n',
     [("F", 1, 7), ("G", 8, 8)]),
    ("namespaces and extern blocks are walked into; classes name their inline members",
     'namespace a {\nnamespace {\nextern "C" {\nint E() { return 0; }\n}\n}\n'
     "class C : public B {\npublic:\n    int Get() const noexcept { return 1; }\n"
     "    auto Size() -> int { return 2; }\n};\n}\n",
     [("E", 4, 4), ("C::Get", 9, 9), ("C::Size", 10, 10)]),
    ("a constructor whose member initializers use braces",
     "X::X(int a)\n    : a_{a}, b_(a), c_{} {\n    Start();\n}\n",
     [("X::X", 1, 4)]),
    ("tables and enums are no functions; the lambdas in a table belong to it",
     "enum class E { kA, kB };\nconst Row kRows[] = {\n    {\"a\", [](int x) { return x; }},\n};\n"
     "std::vector<int> v{1, 2};\nstruct S {\n    int n = 0;\n} s;\n",
     []),
    ("a lambda bound to a name at file level is measured as a function",
     "static const auto kTwice = [](int x) {\n    return 2 * x;\n};\n",
     [("kTwice", 1, 3)]),
    ("an operator and a function-local class stay one function",
     "bool operator==(const A& a, const A& b) { return a.n == b.n; }\n"
     "void Run() {\n    struct Local {\n        void Step() {}\n    };\n    if (x) {\n    }\n}\n",
     [("operator==", 1, 1), ("Run", 2, 8)]),
    ("a directive's braces and a digit separator do not confuse it",
     "#define OPEN {\nint Big() {\n    return 1'000'000;\n}\n",
     [("Big", 2, 4)]),
]


class ReaderTest(unittest.TestCase):
    def test_cases(self):
        for what, source, expected in CASES:
            with self.subTest(what):
                self.assertEqual(functions(source), expected)


if __name__ == "__main__":
    sys.exit(unittest.main())
