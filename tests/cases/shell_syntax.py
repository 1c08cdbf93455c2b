# The shell's grammar: quoting, lists and pipelines, compound commands,
# functions, syntax errors with their line numbers, scripts and command search.
from corvane_harness import ANY, Case, Re


def sh(name, script, stdout="", stderr="", status=0, **kw):
    return Case(name, ["sh", "-c", script], stdout=stdout, stderr=stderr, status=status, **kw)


def deep_ok(scratch, result):
    if result.status == 0 and result.stdout == "deep\n":
        return None
    if result.status == 2 and result.stderr.endswith("nesting too deep\n"):
        return None
    return f"neither worked nor failed cleanly: status {result.status}, stderr {result.stderr[-200:]!r}"


def script(name, text, stdout="", stderr="", status=0, args=(), **kw):
    files = dict(kw.pop("files", {}))
    files["x.sh"] = text
    return Case(name, ["sh", "./x.sh", *args], stdout=stdout, stderr=stderr, status=status,
                files=files, **kw)


QUOTING = [
    sh("single quotes keep everything", "echo 'a $x \\ \"b\"'", "a $x \\ \"b\"\n"),
    sh("double quotes expand and keep blanks", 'x=1; echo "a  $x  \\$x \\\\ \\"q\\" \\z"',
       'a  1  $x \\ "q" \\z\n'),
    sh("backslash outside quotes", "echo \\a\\ b \\\\ \\'", "a b \\ '\n"),
    sh("adjacent quoted parts join", "echo 'a'\"b\"c'd'", "abcd\n"),
    sh("empty quotes give an empty argument", "set -- '' \"\" x; echo $#", "3\n"),
    sh("comment only at word start", "echo a#b #c\necho #x\n", "a#b\n\n"),
    sh("backslash-newline joins lines", "echo a\\\nb", "ab\n"),
    sh("dollar-single-quote escapes", "echo $'a\\tb\\x41\\101\\n' | od -c | head -1",
       "0000000   a  \\t   b   A   A  \\n  \\n\n"),
    sh("dollar-single-quote keeps unknown escapes", "echo $'\\q\\x'", "\\q\\x\n"),
    sh("keywords only in command position", "echo if then fi", "if then fi\n"),
    sh("IO number needs digits only", "echo '2'>f; echo a2>g; cat f g", "2\na2\n"),
    sh("ten digits before > are an argument", "echo 1234567890>f; cat f", "1234567890\n"),
    sh("and-greater sends both streams", "{ echo out; echo err >&2; } &>f; cat f", "out\nerr\n"),
]

LISTS = [
    sh("and-or chains are left associative", "true && echo a || echo b; false && echo c || echo d",
       "a\nd\n"),
    sh("negation", "! true; echo $?; ! false; echo $?", "1\n0\n"),
    sh("pipeline status is the last member", "false | true; echo $?; true | false; echo $?", "0\n1\n"),
    sh("pipefail takes the last failure", "set -o pipefail; false | true; echo $?; true | true; echo $?",
       "1\n0\n"),
    sh("pipeline members run concurrently", "printf 'b\\na\\n' | sort | tr a-z A-Z", "A\nB\n"),
    sh("background and wait", "(exit 3) & wait $!; echo $?", "3\n"),
    sh("sequence with newlines", "echo a\necho b; echo c\n", "a\nb\nc\n"),
    sh("brace group shares the shell", "x=1; { x=2; }; echo $x", "2\n"),
    sh("subshell does not", "x=1; (x=2; exit 4); echo $? $x", "4 1\n"),
    sh("group output through a pipe", "{ echo a; echo b; } | wc -l", "2\n"),
]

COMPOUND = [
    sh("if elif else", "for v in 1 2 3; do if [ $v = 1 ]; then echo one; elif [ $v = 2 ]; then echo two; "
       "else echo other; fi; done", "one\ntwo\nother\n"),
    sh("if without a matching branch is 0", "false; if false; then :; fi; echo $?", "0\n"),
    sh("case keeps the status until a body runs",
       "false; case a in a) echo $?;; esac; false; case a in b) ;; esac; echo $?; false; case a in a) ;; esac; echo $?",
       "1\n0\n0\n"),
    sh("while and until", "i=0; while [ $i -lt 3 ]; do i=$((i+1)); done; until [ $i = 0 ]; do i=$((i-1)); done; echo $i",
       "0\n"),
    sh("loop status is the last body status", "while false; do :; done; echo $?; for i in 1; do (exit 5); done; echo $?",
       "0\n5\n"),
    sh("break and continue with counts", "for i in 1 2 3; do for j in a b c; do [ $j = b ] && continue 2; "
       "[ $i = 3 ] && break 2; echo $i$j; done; done; echo end", "1a\n2a\nend\n"),
    sh("break outside a loop does nothing", "break; echo still", "still\n"),
    sh("for over words and globs", "touch b.t a.t; for f in x *.t 'y z'; do echo \"$f\"; done",
       "x\na.t\nb.t\ny z\n"),
    sh("for without in uses the parameters", "set -- 'a b' c; for x; do echo $x; done", "a b\nc\n"),
    sh("for with in and no words", "for x in; do echo no; done; echo $?", "0\n"),
    sh("case patterns and fallthrough order", "for w in apple b.c x '*'; do case $w in a*) echo A;; *.c|*.h) echo C;; "
       "\\*) echo star;; *) echo other;; esac; done", "A\nC\nother\nstar\n"),
    sh("case with parenthesis and empty body", "case x in (x) ;; esac; echo $?", "0\n"),
    sh("case quoted pattern is literal", "p='a*'; case abc in \"$p\") echo lit;; $p) echo glob;; esac", "glob\n"),
    sh("case keywords as patterns", "case do in do) echo kw;; esac", "kw\n"),
    sh("double brackets turn && into -a", "[[ a = a && b = b ]] && echo both", "both\n"),
]

FUNCTIONS = [
    sh("function with arguments and return", "f() { echo $# $1; return 3; }; f a b; echo $?", "2 a\n3\n"),
    sh("function without braces", "f() echo hi; f", "hi\n"),
    sh("return in a loop condition or after ! keeps its status",
       "f() { while return 5; do :; done; }; f; echo $?; g() { until return 6; do :; done; }; g; echo $?; "
       "h() { if ! return 7; then :; fi; }; h; echo $?", "5\n6\n7\n"),
    sh("function keyword forms", "function f { echo one; }; function g() { echo two; }; f; g", "one\ntwo\n"),
    sh("positional parameters restored", "set -- x y; f() { set -- 1; echo $1; }; f; echo $1 $#", "1\nx 2\n"),
    sh("locals are undone", "x=out; f() { local x=in y; echo $x ${y-unset}; }; f; echo $x ${y-unset}",
       "in unset\nout unset\n"),
    sh("local option set", "f() { local -; set -x; }; f; echo $-", "\n"),
    sh("local outside a function", "local x", "", "sh: local: line 1: not in a function\n", 2),
    sh("recursion", "f() { [ $1 -le 0 ] && return; echo $1; f $(($1-1)); }; f 3", "3\n2\n1\n"),
    sh("unset -f removes a function", "f() { echo f; }; unset -f f; f", "",
       "sh: f: not found\n", 127),
    sh("special built-in names cannot be functions", "exit() { :; }", "",
       "sh: syntax error: bad function name\n", 2),
    sh("regular built-in names can", "cd() { echo mine; }; cd /; command cd /; pwd", "mine\n/\n"),
    sh("runaway recursion is an error, not a crash", "f() { f; }; f", "", "sh: nesting too deep\n", 2),
    sh("return outside functions ends the script", "echo a; return 4; echo b", "a\n", "", 4),
]

SYNTAX_ERRORS = [
    sh("unexpected keyword", "fi", "", "sh: syntax error: unexpected \"fi\"\n", 2),
    sh("expecting then", "if true; fi", "", "sh: syntax error: unexpected \"fi\" (expecting \"then\")\n", 2),
    sh("end of file inside if", "if true; then", "",
       "sh: syntax error: unexpected end of file (expecting \"fi\")\n", 2),
    sh("missing closing parenthesis", "(echo", "",
       "sh: syntax error: unexpected end of file (expecting \")\")\n", 2),
    sh("newline where ) expected", "f(\n)", "",
       "sh: syntax error: unexpected newline (expecting \")\")\n", 2),
    sh("unterminated quote", "echo 'abc", "", "sh: syntax error: unterminated quoted string\n", 2),
    sh("missing brace", "echo ${x:-a", "", "sh: syntax error: missing '}'\n", 2),
    sh("bad substitution", "echo ${x: 1}", "", "sh: syntax error: bad substitution\n", 2),
    sh("length with operator", "echo ${#x-y}", "", "sh: syntax error: bad substitution\n", 2),
    sh("missing arithmetic close", "echo $((1+2)", "", "sh: syntax error: missing '))'\n", 2),
    sh("bad for variable", "for 1x in a; do :; done", "", "sh: syntax error: bad for loop variable\n", 2),
    sh("backquote at end of file", "echo `echo a", "", "sh: syntax error: EOF in backquote substitution\n", 2),
    sh("empty brace group", "{ }", "", "sh: syntax error: unexpected \"}\"\n", 2),
    sh("pipe at the end", "echo a |", "", "sh: syntax error: unexpected end of file\n", 2),
    sh("bad here-document marker", "cat <<$(x)\n", "",
       "sh: syntax error: illegal eof marker for << redirection\n", 2),
    sh("nothing runs after a syntax error", "echo first\n)\necho never\n", "first\n",
       "sh: syntax error: unexpected \")\"\n", 2),
    Case("named -c carries a line number", ["sh", "-c", "echo a\ndone", "nm"], stdout="a\n",
         stderr="nm: line 2: syntax error: unexpected \"done\"\n", status=2),
]

SCRIPTS = [
    script("script errors carry the script name and line",
           "echo one\ncd /nonexist\nnosuch_cmd\nif then\necho never\n", "one\n",
           "./x.sh: cd: line 2: can't cd to /nonexist\n./x.sh: line 3: nosuch_cmd: not found\n"
           "./x.sh: line 4: syntax error: unexpected \"then\"\n", 2),
    script("script arguments", "echo $0 $# $2\n", "./x.sh 2 b\n", args=("a", "b")),
    script("end of script status is the last command", "false\n", status=1),
    # Deep nesting works, or (where frames are large) ends in an error: never a crash.
    script("deep parentheses", "(" * 10000 + "echo deep" + ")" * 10000 + "\n", ANY, ANY, ANY, check=deep_ok),
    script("deep ifs", "if true; then " * 10000 + "echo deep" + "; fi" * 10000 + "\n", ANY, ANY, ANY,
           check=deep_ok),
    script("deep command substitutions", "echo " + "$(echo " * 200 + "deep" + ")" * 200 + "\n", "deep\n"),
    Case("missing script", ["sh", "nosuch"], stderr="sh: can't open 'nosuch'\n", status=2),
    Case("-c needs its argument", ["sh", "-c"], stderr="sh: -c requires an argument\n", status=2),
    Case("illegal option", ["sh", "-z"], stderr="sh: illegal option -z\n", status=2),
    Case("+c marks a command string too", ["sh", "+c", "echo hi $0", "me"], stdout="hi me\n"),
    Case("-c with a name", ["sh", "-c", "echo $0 $1", "name", "arg"], stdout="name arg\n"),
    Case("commands from standard input", ["sh", "-s", "a", "b"], stdin="echo $# $1\n", stdout="2 a\n"),
    Case("reading standard input by default", ["sh"], stdin="x=1\necho $x\n", stdout="1\n"),
    Case("here-document in a script read by chunks", ["sh"],
         stdin="cat <<E\n" + "line\n" * 300 + "E\necho after\n", stdout="line\n" * 300 + "after\n"),
]

COMMAND_SEARCH = [
    sh("not found is 127", "nosuch_cmd; echo $?", "127\n", "sh: nosuch_cmd: not found\n"),
    sh("path that does not exist", "./nosuch; echo $?", "127\n", "sh: ./nosuch: not found\n"),
    sh("not executable is 126", "touch nx; ./nx; echo $?", "126\n", "sh: ./nx: Permission denied\n"),
    sh("directory is 126", "mkdir d; ./d; echo $?", "126\n", "sh: ./d: Permission denied\n"),
    sh("file without #! runs as a script", "printf 'echo from script $1\\n' > s; chmod +x s; ./s arg; echo $?",
       "from script arg\n0\n"),
    sh("prefix PATH is used for the lookup", "PATH=/nowhere ls", "", "sh: ls: not found\n", 127),
    sh("PATH change drops remembered commands", "mkdir b; printf 'echo mine\\n' > b/ls; chmod +x b/ls; ls x 2>/dev/null; "
       "PATH=$PWD/b:$PATH; ls", "mine\n"),
    sh("hash lists remembered programs", "cat </dev/null; hash", Re(r"^/.*/cat\n$")),
    sh("command -p", "command -p ls /dev/null", "/dev/null\n"),
    sh("exec replaces the shell", "exec echo replaced; echo never", "replaced\n"),
    sh("exec failure ends the shell", "exec /nonexistent; echo never", "",
       "sh: exec: line 1: /nonexistent: not found\n", 127),
    sh("killed by a signal", "sh -c 'kill -9 $$'; echo $?", "137\n", "Killed\n"),
    sh("SIGPIPE death is silent", "yes | head -1", "y\n"),
    sh("functions from %func PATH entries", "mkdir fn; echo 'greet() { echo hi $1; }' >fn/greet; echo : >fn/bad;"
       " PATH=$PWD/fn%func:$PATH; greet a; greet b; bad; echo never", "hi a\nhi b\n",
       Re(r"^sh: bad not defined in /.*/fn/bad\n$"), 2),
    sh("%builtin places built-ins in the search", "PATH='%builtin:/bin'; type pwd; PATH='/bin:%builtin'; type pwd cd",
       "pwd is a shell builtin\npwd is /bin/pwd\ncd is a shell builtin\n"),
]

CASES = QUOTING + LISTS + COMPOUND + FUNCTIONS + SYNTAX_ERRORS + SCRIPTS + COMMAND_SEARCH
