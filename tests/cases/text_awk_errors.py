# awk command line, program sources and the syntax error forms.
from corvane_harness import Case, ANY, Re


def syntax(name, program, line, text):
    return Case(name, ["awk", program], stderr=f"awk: cmd. line:{line}: {text}\n", status=1)


CASES = [
    syntax("length before an operator", "BEGIN { x = length + 1 }", 1, "Unexpected token"),
    syntax("length in parentheses", "BEGIN { print (length) }", 1, "Unexpected token"),
    syntax("number with two dots", "BEGIN { print 1.2.3 }", 1, "Unexpected token"),
    syntax("unterminated string", 'BEGIN { print "abc }', 1, "Unexpected end of string"),
    syntax("unterminated regex", "/abc", 1, "Unexpected end of string"),
    syntax("empty parentheses", "BEGIN { print () }", 1, "Empty sequence"),
    syntax("error line counts newlines", "BEGIN {\n x = 1\n y = 2 +* 3 }", 3, "Unexpected token"),
    syntax("unclosed brace", "{", 1, "Unexpected end of string"),
    syntax("for with ) but no in", "BEGIN { for (x) print }", 1, "Unexpected token"),
    syntax("bad character", "BEGIN { x = 1 @ 2 }", 1, "Unexpected token"),
    syntax("very deep nesting", "BEGIN { x = " + "(" * 5000 + "1" + ")" * 5000 + " }", 1, "Too deep nesting"),
    Case("deep expression evaluates", ["awk", "BEGIN { print " + "1+" * 3000 + "1 }"], stdout="3001\n"),
    Case("newline continues after && and ,", ["awk", 'BEGIN { if (1 &&\n 2) print "a",\n "b" }'], stdout="a b\n"),
    Case("statement on the line after if", ["awk", 'BEGIN { if (1)\nprint "yes"\nelse\nprint "no" }'], stdout="yes\n"),
    Case("getline precedence", ["awk", 'BEGIN { "echo x" | getline line > 0; print line }'], stdout="x\n"),
    Case("comments and semicolons", ["awk", "# lead\nBEGIN { x = 1; ; # note\n print x } # end"], stdout="1\n"),
    Case("-v assignment with escapes", ["awk", "-v", "x=a\\tb", 'BEGIN { print x }'], stdout="a\tb\n"),
    Case("-v makes numeric text", ["awk", "-v", "n=010", 'BEGIN { print (n == 10), n }'], stdout="1 010\n"),
    Case("-v without = shows usage", ["awk", "-v", "x", "BEGIN {}"], stderr=ANY, status=1),
    Case("-F sets FS", ["awk", "-F:", '{ print $2, FS }'], stdin="a:b\n", stdout="b :\n"),
    Case("-f files and -e texts in order", ["awk", "-f", "p1", "-e", 'BEGIN { print "e" }', "-f", "p2"],
         files={"p1": 'BEGIN { print "one" }\n', "p2": 'BEGIN { print "two" }\n'}, stdout="one\ntwo\ne\n"),
    Case("-f names the source in errors", ["awk", "-f", "prog.awk"], files={"prog.awk": "BEGIN {\n\n x = ( }\n"},
         stderr="awk: prog.awk:3: Unexpected token\n", status=1),
    Case("run-time error names the -f file", ["awk", "-f", "p.awk"], files={"p.awk": "BEGIN {\n x = 1 / 0 }\n"},
         stderr="awk: p.awk:2: Division by zero\n", status=1),
    Case("-f with a missing file", ["awk", "-f", "nosuch"], stderr="awk: nosuch: No such file or directory\n",
         status=1),
    Case("-W only warns", ["awk", "-W", "x", 'BEGIN { print 1 }'], stdout="1\n",
         stderr="awk: warning: option -W is ignored\n"),
    Case("no program shows usage", ["awk"], stderr=ANY, status=1),
    Case("|| in a print list is the operator", ["awk", '{ print $1 || $2, $2 || $2; print $2 || 1 > "out" }'],
         stdin="1 0\n", stdout="1 0\n", expect_files={"out": "1\n"}),
]

# Regexes nesting past the bound, as a literal in the program and as a text
# that becomes one at run time: refused before regcomp recurses off the stack.
DEEP = "(" * 300000
CASES += [
    Case("deeply nested regex literal", ["awk", "-f", "p.awk", "f"],
         files={"p.awk": "/start/,/sss" + DEEP + "/\n", "f": "start\n"},
         stderr=Re(r"awk: bad regex 'sss\(+': nested too deeply\n"), status=1),
    Case("stacked repetitions in a regex literal", ["awk", "-f", "p.awk", "f"],
         files={"p.awk": "/ion" + "*" * 5000 + "/\n", "f": "ion\n"},
         stderr=Re(r"awk: bad regex 'ion\*+': nested too deeply\n"), status=1),
    # Found by fuzzing: a thousand anchors made regcomp take 1.3 GB.
    Case("a regex literal with too many anchors", ["awk", "-f", "p.awk", "f"],
         files={"p.awk": "/ion" + "$" * 1000 + "x/\n", "f": "ion\n"},
         stderr=Re(r"awk: bad regex 'ion\$+x': too many anchors\n"), status=1),
    Case("anchors up to the bound still work", ["awk", "/^^a$$/", "f"], files={"f": "a\nba\n"},
         stdout="a\n"),
    Case("deeply nested dynamic regex", ["awk", 'BEGIN { getline p < "p" } $0 ~ p', "f"],
         files={"p": DEEP + "\n", "f": "a\n"},
         stderr=Re(r"awk: bad regex '\(+': nested too deeply\n"), status=1),
]
