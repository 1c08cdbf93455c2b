# expr: operators, precedence, matching, comparisons and statuses.
from corvane_harness import Case, Re


def expr(name, words, stdout, status=0, stderr=""):
    return Case(name, ["expr"] + words, stdout=stdout, status=status, stderr=stderr)


CASES = [
    expr("sum", ["1", "+", "2"], "3\n"),
    expr("zero result is null", ["5", "-", "5"], "0\n", 1),
    expr("precedence", ["2", "+", "3", "*", "4"], "14\n"),
    expr("left associative", ["10", "-", "4", "-", "3"], "3\n"),
    expr("parentheses", ["(", "1", "+", "2", ")", "*", "3"], "9\n"),
    expr("division truncates, remainder takes the dividend's sign", ["-7", "/", "2", "|", "0"], "-3\n"),
    expr("remainder", ["-7", "%", "3"], "-1\n"),
    expr("overflow wraps", ["9223372036854775807", "+", "1"], "-9223372036854775808\n"),
    expr("smallest divided by -1 wraps", ["-9223372036854775808", "/", "-1"], "-9223372036854775808\n"),
    expr("smallest modulo -1", ["-9223372036854775808", "%", "-1"], "0\n", 1),
    expr("division by zero", ["10", "/", "0"], "", 2, "expr: division by zero\n"),
    expr("non-numeric argument", ["a", "+", "1"], "", 2, "expr: non-numeric argument\n"),
    expr("numeric comparison", ["10", "<", "9"], "0\n", 1),
    expr("text comparison", ["10", "<", "9a"], "1\n"),
    expr("equality of texts", ["abc", "=", "abc"], "1\n"),
    expr("match with a group", ["abcdef", ":", "a\\(b.\\)"], "bc\n"),
    expr("match is anchored", ["abcdef", ":", "b"], "0\n", 1),
    expr("match length", ["abcdef", ":", "a.c"], "3\n"),
    expr("failed match with a group is empty", ["abc", ":", "x\\(.\\)"], "\n", 1),
    expr("leading caret warns", ["abc", ":", "^a"], "1\n", 0,
         "expr: warning: '^a': using '^' as the first character\nof a basic regular expression is not portable; it is ignored\n"),
    expr("match keyword", ["match", "abc", "ab"], "2\n"),
    expr("length", ["length", "hello"], "5\n"),
    expr("index", ["index", "hello", "ol"], "3\n"),
    expr("substr", ["substr", "hello", "2", "3"], "ell\n"),
    expr("substr out of range", ["substr", "hello", "0", "2"], "\n", 1),
    expr("quote", ["quote", "length"], "length\n"),
    expr("or picks the second", ["", "|", "0"], "0\n", 1),
    expr("or picks the first", ["a", "|", "b"], "a\n"),
    expr("and with a null side", ["x", "&", ""], "0\n", 1),
    expr("and of two values", ["x", "&", "y"], "x\n"),
    expr("missing parenthesis", ["(", "1", "+", "2"], "", 2, "expr: syntax error\n"),
    expr("words left over", ["1", "2"], "", 2, "expr: syntax error\n"),
    expr("no words", [], "", 2, "expr: too few arguments\n"),
    expr("bad regex", ["a", ":", "\\("], "", 2, "expr: bad regex '\\(': Unmatched ( or \\(\n"),
]

# Nesting past the bound ends in a message, not a crash of the recursion (or
# of regcomp's): "(" words, prefix words and a deeply grouped pattern.
CASES += [
    expr("nested too deeply", ["("] * 100000 + ["1"] + [")"] * 100000, "", 2, "expr: nested too deeply\n"),
    expr("prefix words nest too", ["length"] * 100000 + ["x"], "", 2, "expr: nested too deeply\n"),
    expr("deep nesting within the bound", ["("] * 900 + ["1"] + [")"] * 900, "1\n"),
    # Anchored at the first byte: no search through every later start.
    expr("long pattern that fails at its end", ["a" * 60000 + "c", ":", "a" * 60000 + "b"], "0\n", 1),
    expr("leading caret still anchors", ["abc", ":", "^\\(a.\\)"], "ab\n", 0,
         "expr: warning: '^\\(a.\\)': using '^' as the first character\n"
         "of a basic regular expression is not portable; it is ignored\n"),
    Case("deeply grouped pattern", ["expr", "a", ":", "\\(" * 40000 + "a"],
         stderr=Re(r"expr: bad regex '(\\\()+a': nested too deeply\n"), status=2),
]
