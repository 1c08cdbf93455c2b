# Word expansion: parameters and their operators, command and arithmetic
# substitution, field splitting, pathnames, tildes; arithmetic as a table.
from corvane_harness import Case


def sh(name, script, stdout="", stderr="", status=0, **kw):
    return Case(name, ["sh", "-c", script], stdout=stdout, stderr=stderr, status=status, **kw)


# (expression, value of x or None for unset, output)
PARAMETER_OPERATORS = [
    ("${x-d}", None, "d"), ("${x-d}", "", ""), ("${x:-d}", "", "d"), ("${x:-d}", "v", "v"),
    ("${x+a}", None, ""), ("${x+a}", "", "a"), ("${x:+a}", "", ""), ("${x:+a}", "v", "a"),
    ("${#x}", "hello", "5"), ("${#x}", None, "0"),
    ("${x%.*}", "a.b.c", "a.b"), ("${x%%.*}", "a.b.c", "a"), ("${x#*.}", "a.b.c", "b.c"),
    ("${x##*.}", "a.b.c", "c"), ("${x##*/}", "/a/b/c", "c"), ("${x%/*}", "/a/b/c", "/a/b"),
    ("${x#nomatch}", "abc", "abc"), ("${x#\"a*\"}", "a*b", "b"), ("${x#a\\*}", "a*b", "b"),
    ("${x:2:3}", "abcdef", "cde"), ("${x:$((-2))}", "abcdef", "ef"), ("${x:10}", "abcdef", ""),
    ("${x::2}", "abcdef", "ab"), ("${x:1:99}", "abcdef", "bcdef"),
    ("${x/X/-}", "aXbXc", "a-bXc"), ("${x//X/-}", "aXbXc", "a-b-c"), ("${x//X}", "aXbXc", "abc"),
    ("${x/*/all}", "abc", "all"), ("${x//[ab]/.}", "abcab", "..c.."),
]

OPERATOR_CASES = [
    sh(f"operator {expr} on {'unset' if value is None else repr(value)}",
       ("unset x; " if value is None else f"x='{value}'; ") + f'echo "{expr}"', out + "\n")
    for expr, value, out in PARAMETER_OPERATORS
]

PARAMETERS = [
    sh("assign default", "echo ${x:=7} $x", "7 7\n"),
    sh("error for unset", "echo ${x?}; echo never", "", "sh: x: parameter not set\n", 2),
    sh("error for null with colon", "x=; echo ${x:?}", "", "sh: x: parameter not set or null\n", 2),
    sh("custom error text", "echo ${x:?no x here}", "", "sh: x: no x here\n", 2),
    sh("nounset", "set -u; echo ${y-ok}; echo $y", "ok\n", "sh: y: parameter not set\n", 2),
    sh("substring length must be a number", "x=abc; echo ${x:1:z}", "", "sh: Illegal number: z\n", 2),
    sh("special parameters", "set -- a b c; echo $# $1 ${3} $10; (exit 4); echo $?", "3 a c\n4\n"),
    sh("parameter ten", "set -- 1 2 3 4 5 6 7 8 9 10; echo ${10} $10", "10 10\n"),
    sh("a run of digits is one parameter", "set -- a b c d e f g h i j k; echo $10 $11 $1x $011", "j k ax k\n"),
    sh("count by braces", "set -- a b; echo ${#}", "2\n"),
    sh("quoted at and star", "set -- 'a b' c; for i in \"$@\"; do echo \"[$i]\"; done; echo \"[$*]\"; IFS=-; echo \"[$*]\"",
       "[a b]\n[c]\n[a b c]\n[a b-c]\n"),
    sh("empty at gives no field", "set --; for i in \"$@\"; do echo x; done; set -- \"$@\"; echo $#", "0\n"),
    sh("at with a prefix", "set -- a b; for i in \"x$@y\"; do echo $i; done", "xa\nby\n"),
    sh("dollar dash lists options last first", "set -e -u; echo $-", "ue\n"),
    sh("dollar bang", "true & [ \"$!\" -gt 0 ] && echo yes; wait", "yes\n"),
    sh("unset dollar bang", "echo \"${!-none}\"", "none\n"),
    sh("dollar dollar is the top shell in subshells", "a=$$; (b=$$; [ $a = $b ] && echo same)", "same\n"),
    sh("earlier prefix assignments are seen", "a=1 b=$a sh -c 'echo $b'", "1\n"),
    sh("assignments are not seen by the same command", "VAR=1 echo \"[$VAR]\"", "[]\n"),
    sh("default word is split when unquoted", "set -- ${x-a b}; echo $#; set -- \"${x-a b}\"; echo $#", "2\n1\n"),
    sh("operator word quotes inside", "echo \"${x-\"a  b\"}\"", "a  b\n"),
    sh("a quoted brace in a double-quoted operator word", "echo \"${u-\"}\"}\" \"${u-\"a}b\"c}\"", "} a}bc\n"),
    sh("quoted substitutions inside a double-quoted trim",
       "x=abc; y='a*'; echo \"${x#\"${x%??}\"}\" \"${x%\"${x#?}\"}\" \"${x#\"$y\"}\"", "bc a abc\n"),
    sh("glob characters in values", "touch a1 a2; x='a*'; echo $x \"$x\"", "a1 a2 a*\n"),
]

COMMAND_SUBSTITUTION = [
    sh("trailing newlines removed", "echo $(printf 'a\\n\\n')x; echo \"x$(printf '\\n\\n')y\"", "ax\nxy\n"),
    sh("nested", "echo \"$(echo \"in $(echo deep)\")\"", "in deep\n"),
    sh("backquotes with escapes", "echo `echo a \\`echo b\\``", "a b\n"),
    sh("status of a bare assignment", "x=$(exit 3); echo $?; x=$(exit 3) true; echo $?", "3\n0\n"),
    sh("output is split", "set -- $(printf 'a b\\nc'); echo $#", "3\n"),
    sh("large output", "x=$(yes abcdefghij | head -n 20000); echo ${#x}", "219999\n"),
    sh("NUL bytes are dropped, not the end", "s=$(printf 'a\\000b\\000'); echo ${#s} $s \"$(printf '\\000x')\"",
       "2 ab x\n"),
    sh("errexit is off inside", "set -e; x=$(false; echo still); echo $x", "still\n"),
    sh("trap listing is kept for substitutions", "trap 'echo t' USR1; echo \"$(trap)\"; (trap)",
       "trap -- 'echo t' USR1\n"),
]

SPLITTING = [
    sh("default IFS", "x='  a  b\tc\n'; set -- $x; echo $#", "3\n"),
    sh("non-white IFS keeps empty fields", "IFS=:; x=a::b; set -- $x; echo $#", "3\n"),
    sh("leading non-white separator", "IFS=:; x=:a; set -- $x; echo $# \"[$1]\"", "2 []\n"),
    sh("trailing separator adds no field", "IFS=:; x=a:; set -- $x; echo $#", "1\n"),
    sh("white around non-white counts once", "IFS=' :'; x='a : b'; set -- $x; echo $#", "2\n"),
    sh("empty IFS does not split", "IFS=; x='a b'; set -- $x; echo $#", "1\n"),
    sh("empty IFS keeps one field per parameter",
       "set -- a 'b c' ''; IFS=; printf '[%s]' $* $@ x$*y; echo; printf '[%s]' \"$*\" \"$@\"; echo",
       "[a][b c][a][b c][xa][b c][y]\n[ab c][a][b c][]\n"),
    sh("unset IFS is the default", "unset IFS; x=' a b '; set -- $x; echo $#", "2\n"),
    sh("empty unquoted expansion vanishes", "x=; set -- $x; echo $#; set -- \"$x\"; echo $#", "0\n1\n"),
    sh("quoted parts do not split", "x='a b'; set -- \"$x\"c $x; echo $#", "3\n"),
    sh("long line splits", "x=$(yes 'w ' | head -n 5000 | tr -d '\\n'); set -- $x; echo $#", "5000\n"),
]

PATHNAMES = [
    sh("star and sorting", "touch b a c; echo *", "a b c\n"),
    sh("no match keeps the word", "echo *.none nomatch[", "*.none nomatch[\n"),
    sh("escaped star", "touch a; echo \\* '*'", "* *\n"),
    sh("hidden files need a dot", "touch .h v; echo *; echo .*", "v\n. .. .h\n"),
    sh("brackets and negation", "touch a1 b1 c1; echo [ab]1 [!a]1", "a1 b1 b1 c1\n"),
    sh("patterns in the middle of paths", "mkdir -p d1/x d2/x; touch d1/x/f d2/x/f; echo d*/x/f", "d1/x/f d2/x/f\n"),
    sh("question mark", "touch ab abc; echo a?", "ab\n"),
    sh("a quoted slash still separates components", "mkdir d; touch d/ab; echo 'd/a'* \"d/\"a* d'/'?b", "d/ab d/ab d/ab\n"),
    sh("noglob", "touch a; set -f; echo *; set +f; echo *", "*\na\n"),
    sh("long paths do not overflow", "d=$(printf 'x%.0s' $(seq 200)); mkdir -p $d/$d/$d/$d/$d/$d/$d/$d/$d/$d/$d;"
       " touch $d/$d/$d/$d/$d/$d/$d/$d/$d/$d/$d/f; set -- x*/x*/x*/x*/x*/x*/x*/x*/x*/x*/x*/f; echo ${#1}",
       "2212\n"),
]

TILDES = [
    sh("tilde forms", "HOME=/h; echo ~ ~/x a~ \"~\" x=~", "/h /h/x a~ ~ x=~\n"),
    sh("tilde in assignments", "HOME=/h; x=~/a:~/b; echo $x", "/h/a:/h/b\n"),
    sh("unknown user", "echo ~nosuchuser_x", "~nosuchuser_x\n"),
    sh("root's home", "echo ~root", "/root\n"),
]

# (expression, result) with the evaluator's own text
ARITHMETIC = [
    ("1+2*3", "7"), ("2**3**2", "512"), ("-2**2", "4"), (" ", "0"), ("0x10 + 010", "24"),
    ("(1+2)*3", "9"), ("1<<4", "16"), ("-1>>1", "-1"), ("7%3", "1"), ("-7/2", "-3"),
    ("1<2", "1"), ("3!=3", "0"), ("2>=2", "1"), ("~0", "-1"), ("!0", "1"), ("5&3", "1"),
    ("5|3", "7"), ("5^3", "6"), ("1&&0", "0"), ("0||2", "1"), ("1?2:3", "2"), ("0?2:3", "3"),
    ("1,2", "2"), ("-9223372036854775808/-1", "-9223372036854775808"), ("5%-1", "0"),
    ("9223372036854775807+1", "-9223372036854775808"), ("1<<64", "0"), ("-1>>70", "-1"),
    ("2**62", "4611686018427387904"), ("3**40", "-6289078614652622815"),
    ("99999999999999999999", "0"), ("1 ? 2 : 0 ? 3 : 4", "2"),
    ("1?2?3:4:5", "3"), ("1?0?4:5:6", "5"), ("0?1:0?4:5", "5"), ("1?(0?7:8):9", "8"), ("2+1?3*2:4", "6"),
]

ARITHMETIC_CASES = [
    sh(f"arithmetic {expr.strip() or 'empty'}", f"echo $(({expr}))", out + "\n") for expr, out in ARITHMETIC
] + [
    sh("variables and assignment operators", "x=2; echo $((x+=3)) $((x*=2)) $((x-=1)) $((x/=2)) $((x%=3)) $((x<<=2)) $x",
       "5 10 9 4 1 4 4\n"),
    sh("increments", "i=5; echo $((i++)) $i $((++i)) $((i--)) $((--i))", "5 6 7 7 5\n"),
    sh("variable holding an expression", "x=3+4; y=; echo $((x)) $((y)) $((unset_v))", "7 0 0\n"),
    sh("all branches are evaluated", "echo $((0 && (x=1))) $((1 ? (y=2) : (y=3))); echo $x $y", "0 2\n1 3\n"),
    sh("assignment as the middle operand", "echo $((1 ? a=1 : 42)) $a $((1 ? a+=2 : 0)) $a", "1 1 3 3\n"),
    sh("division by zero", "echo $((7/0))", "", "sh: divide by zero\n", 2),
    sh("remainder by zero", "x=0; echo $((5%x))", "", "sh: divide by zero\n", 2),
    sh("assignment to a number", "echo $((3=4))", "", "sh: arithmetic syntax error\n", 2),
    sh("dangling operator", "echo $((1+))", "", "sh: arithmetic syntax error\n", 2),
    sh("malformed conditional", "echo $((1:2))", "", "sh: malformed ?: operator\n", 2),
    sh("negative exponent", "echo $((2**-1))", "", "sh: exponent less than 0\n", 2),
    sh("recursion loop", "x=y; y=x; echo $((x))", "", "sh: expression recursion loop detected\n", 2),
    sh("huge expression", "e=$(printf '1+%.0s' $(seq 20000))1; echo $(($e))", "20001\n"),
    sh("deep parentheses", "e=$(printf '(%.0s' $(seq 3000))1$(printf ')%.0s' $(seq 3000)); echo $(($e))", "1\n"),
    sh("let", "let 0; echo $?; let x=2+3 'x*=2'; echo $? $x", "1\n0 10\n"),
    sh("let needs an expression", "let", "", "sh: let: line 1: expression expected\n", 2),
]

CASES = OPERATOR_CASES + PARAMETERS + COMMAND_SUBSTITUTION + SPLITTING + PATHNAMES + TILDES + ARITHMETIC_CASES
