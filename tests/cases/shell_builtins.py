# The shell's built-in commands: main paths, options, messages and statuses.
from corvane_harness import Case, Re


def sh(name, script, stdout="", stderr="", status=0, **kw):
    return Case(name, ["sh", "-c", script], stdout=stdout, stderr=stderr, status=status, **kw)


DIRECTORIES = [
    sh("cd resolves dot-dot textually", "cd /tmp/../etc; pwd; echo $PWD", "/etc\n/etc\n"),
    sh("cd minus prints and swaps", "cd /etc; cd /; cd -; echo $OLDPWD", "/etc\n/\n"),
    sh("cd without operand goes home", "HOME=/tmp; cd; pwd", "/tmp\n"),
    sh("CDPATH is searched and printed", "CDPATH=/usr cd lib; pwd", "/usr/lib\n/usr/lib\n"),
    sh("CDPATH does not fall back to the current directory", "mkdir nosuch; CDPATH=/usr cd nosuch", "",
       "sh: cd: line 1: can't cd to nosuch\n", 2),
    sh("cd failure", "cd /nonexistent; echo $?", "2\n", "sh: cd: line 1: can't cd to /nonexistent\n"),
    sh("logical and physical", "mkdir real; ln -s real link; cd link; pwd; pwd -P | sed 's|.*/||'; cd -P ../link; pwd | sed 's|.*/||'",
       Re(r"^/.*/link\nreal\nreal\n$")),
    sh("cd .. from a symbolic link is logical", "mkdir -p a/b; ln -s a/b l; cd l; cd ..; pwd | sed 's|.*/||'",
       Re(r"^corvane-test-.*\n$")),
]

READ = [
    sh("splits into names", "echo '  x  y  z  ' | { read a b; echo \"[$a][$b]\"; }", "[x][y  z]\n"),
    sh("without names keeps the line", "echo '  x  y  ' | { read; echo \"[$REPLY]\"; }", "[  x  y  ]\n"),
    sh("backslash continues the line", "printf 'a\\\\\\nb c\\n' | { read x y; echo \"$x|$y\"; }", "ab|c\n"),
    sh("raw keeps backslashes", "printf 'a\\\\\\n' | { read -r x; echo \"$x\"; }", "a\\\n"),
    sh("escaped separators do not split", "printf 'a\\\\ b c\\n' | { read x y; echo \"$x|$y\"; }", "a b|c\n"),
    sh("non-white IFS", "echo 'a:b::c' | { IFS=: read x y z; echo \"$x|$y|$z\"; }", "a|b|:c\n"),
    sh("missing fields are empty", "echo a | { read x y; echo \"[$x][$y]\"; }", "[a][]\n"),
    sh("end of file status keeps what was read", "printf 'part' | { read x; echo $? $x; }", "1 part\n"),
    sh("count", "echo abcdef | { read -n 3 x; echo $x; }", "abc\n"),
    sh("descriptor", "echo fromfd >f; read -u 3 x 3<f; echo $x", "fromfd\n"),
    sh("timeout assigns nothing", "x=old; sleep 2 | { read -t 1 x; echo $? $x; }", "1 old\n"),
    sh("invalid name", "echo a | read 1x; echo $?", "1\n", "sh: read: '1x': not a valid identifier\n"),
    sh("invalid count", "read -n x v", "", "sh: read: line 1: invalid count\n", 2),
    sh("invalid timeout", "read -t 9999999 v", "", "sh: read: line 1: invalid timeout\n", 2),
    sh("invalid descriptor", "read -u -1 v", "", "sh: read: line 1: invalid file descriptor\n", 2),
    sh("read loop over a file", "printf 'a 1\\nb 2\\n' >f; while read k v; do echo $v$k; done <f", "1a\n2b\n"),
]

GETOPTS = [
    sh("options and arguments", "while getopts ab:c o -a -b x -c rest; do echo $o ${OPTARG-}; done; echo $OPTIND",
       "a\nb x\nc\n5\n"),
    sh("grouped options", "while getopts ab: o -ab val; do echo $o $OPTARG; done", "a\nb val\n"),
    sh("unknown option", "getopts a o -z; echo $? $o ${OPTARG-unset}", "0 ? unset\n", "Illegal option -z\n"),
    sh("silent mode", "getopts :a o -z; echo $o $OPTARG; OPTIND=1; getopts :b: o -b; echo $o $OPTARG", "? z\n: b\n"),
    sh("missing argument", "getopts b: o -b; echo $o", "?\n", "No arg for -b option\n"),
    sh("double dash ends options", "getopts a o -- -a; echo $? $OPTIND", "1 2\n"),
    sh("positional parameters by default", "set -- -x; getopts x o; echo $o", "x\n"),
    sh("usage", "getopts a", "", "sh: getopts: line 1: usage: getopts optstring var [arg]\n", 2),
]

VARIABLES = [
    sh("readonly assignment fails", "readonly x=1; x=2; echo never", "", "sh: x: is read only\n", 2),
    sh("export names the read-only variable", "readonly x=1; export x=2; echo never", "",
       "sh: export: line 1: x: is read only\n", 2),
    sh("local names the read-only variable", "readonly r=1; f() { local r; }; f; echo $?", "2\n",
       "sh: local: line 1: r: is read only\n"),
    sh("local rejects a bad name", "f() { local A-B=1; echo $?; }; f", "2\n", "sh: local: line 1: A-B: bad variable name\n"),
    sh("unset of readonly is 1 silently", "readonly x=1; unset x; echo $?", "1\n"),
    sh("export without value lists unset", "export y; export -p | grep '^export y$'; env | grep -c '^y=' || :",
       "export y\n0\n"),
    sh("export passes to children", "export z=1; sh -c 'echo $z'", "1\n"),
    sh("export -n", "export z=1; export -n z; sh -c 'echo \"[$z]\"'; echo $z", "[]\n1\n"),
    sh("listings quote values", "x=\"it's\"; set | grep '^x='; readonly r=; readonly | grep ' r='",
       "x='it'\"'\"'s'\nreadonly r=''\n"),
    sh("bad variable name", "export 1x=2", "", "sh: export: line 1: 1x: bad variable name\n", 2),
    sh("unset variables and functions", "x=1; f() { :; }; unset x f; echo ${x-gone}; f", "gone\n",
       "sh: f: not found\n", 127),
    sh("unset -v leaves functions", "f() { echo f; }; unset -v f; f", "f\n"),
    sh("shift", "set -- a b c; shift; echo $@; shift 5; echo $#; shift 2; echo $#", "b c\n2\n0\n"),
    sh("shift needs a number", "shift x", "", "sh: shift: line 1: Illegal number: x\n", 2),
    sh("set -o lists options", "set -o | wc -l; set -o vi; set -o | grep '^vi'", "15\nvi              off\n"),
    sh("set +o restores", "set -e; set +o | grep errexit", "set -o errexit\n"),
    sh("unknown -o name", "set -o nosuch; echo $?", "1\n", "sh: set: line 1: illegal option -o nosuch\n"),
    sh("unknown option letter", "set -z", "", "sh: set: line 1: illegal option -z\n", 2),
    sh("set -- clears", "set -- a b; set --; echo $#", "0\n"),
    sh("set - ends options and turns off tracing", "set -xv; set - -e q; printf '%s %s %s\\n' \"$1\" $# \"$-\"",
       "-e 2 \n", "+ set - -e q\n"),
    sh("allexport", "set -a; q=1; sh -c 'echo $q'", "1\n"),
    sh("noexec", "set -n; echo no", ""),
    sh("errexit in functions and conditions", "set -e; f() { false; echo inside; }; if f; then :; fi; f; echo never",
       "inside\n", "", 1),
    sh("errexit spares and-or lists", "set -e; false || true; false && true; echo ok", "ok\n"),
    sh("exec with a command exports its assignments",
       "X=1 exec sh -c 'echo $X'", "1\n"),
    sh("prefix assignment on special built-in stays", "X=1 :; echo $X; Y=2 true; echo ${Y-none}", "1\nnone\n"),
]

COMMANDS = [
    sh("type", "type cd if : true export | sed 's|/.*/||'",
       "cd is a shell builtin\nif is a shell keyword\n: is a special shell builtin\ntrue is a shell builtin\n"
       "export is a special shell builtin\n"),
    sh("type of a program and a function", "f() { :; }; type f ls | sed 's| /.*/| /|'",
       "f is a shell function\nls is /ls\n"),
    sh("type of nothing", "type nosuch; echo $?", "nosuch: not found\n127\n"),
    sh("command -v and -V", "command -v cd; command -V nosuch; echo $?", "cd\nnosuch: not found\n127\n"),
    sh("command skips functions", "echo() { :; }; command echo real", "real\n"),
    sh("alias expansion", "alias ll='echo listed'\nll x\nalias ll\n", "listed x\nll='echo listed'\n"),
    sh("alias ending in a blank", "alias a='echo ' b=word\na b\n", "word\n"),
    sh("an alias value starts with another alias or a keyword", "alias a=b b=if c='e x' e=echo\n"
       "a true; then echo yes; fi\nc y\n", "yes\nx y\n"),
    sh("unalias", "alias q=x; unalias q; alias q; unalias q", "", "alias: q not found\nunalias: q not found\n", 1),
    sh("eval joins arguments", "eval echo a '$((1+1))'; x=y; eval \"$x=5\"; echo $y", "a 2\n5\n"),
    sh("eval of nothing is success", "false; eval; echo $?; false; eval '' ''; echo $?", "0\n0\n"),
    sh("a subshell in eval keeps the redirection around it",
       "eval '(trap \"echo x\" EXIT)' >/dev/null; { (trap 'echo y' EXIT); } >/dev/null; echo done", "done\n"),
    sh("command command", "command command echo hi; command command -v cd", "hi\ncd\n"),
    sh("return takes values up to the largest int",
       "f() { return $1; }; f 2147483647; echo $?; f 256; echo $?; f 2147483648", "255\n0\n",
       "sh: return: line 1: Illegal number: 2147483648\n", 2),
    sh("exit status and trap", "trap 'echo bye' EXIT; exit 3", "bye\n", "", 3),
    sh("exit inside the exit trap", "trap 'exit 4' EXIT; exit 3", "", "", 4),
    sh("exit needs a number", "exit x", "", "sh: exit: line 1: Illegal number: x\n", 2),
    sh("break needs a positive number", "for i in 1; do break 0; done", "",
       "sh: break: line 1: Illegal number: 0\n", 2),
    sh("true and false", "true; echo $?; false; echo $?", "0\n1\n"),
    sh("printf numbers with leading blanks and a plus sign", "printf '%d %i %x %d|' +42 '  7' ' +16' ' -3'; printf '%d\\n' +-1",
       "42 7 10 -3|0\n", "sh: invalid number '+-1'\n", 1),
    sh("times prints two lines", "times", Re(r"^\d+m\d+\.\d{3}s \d+m\d+\.\d{3}s\n\d+m\d+\.\d{3}s \d+m\d+\.\d{3}s\n$")),
    sh("umask octal and symbolic", "umask 022; umask; umask -S; umask g-r,o=; umask", "0022\nu=rwx,g=rx,o=rx\n0067\n"),
    sh("umask copies from the mask before the change", "umask 0124; umask a=,a=u; umask; umask 077; umask g=u,o=g; umask",
       "0111\n0007\n"),
    sh("umask rejects nonsense", "umask 999", "", "sh: umask: line 1: illegal mode: 999\n", 2),
    sh("ulimit without a letter is the file size", "ulimit 200; ulimit -f", "200\n"),
    sh("ulimit", "ulimit -n 64; ulimit -n; ulimit -c unlimited; ulimit -c; ulimit -Hn", "64\nunlimited\n64\n"),
    sh("ulimit -a", "ulimit -a | head -2", Re(r"^-f: file size \(blocks\)\s+\S+\n-t: cpu time \(seconds\)\s+\S+\n$")),
    sh("ulimit bad number", "ulimit -n abc; echo $?", "1\n", "sh: invalid number 'abc'\n"),
    sh("hash -r forgets", "cat </dev/null; hash -r; hash", ""),
    # A subshell keeps its first entries apart from the heap: they must be
    # found, listed, forgotten and reused as any other.
    sh("a subshell's command table",
       "( f() { echo f; }; f; unset -f f; g() { echo g; }; g; cat </dev/null; ls /dev/null >/dev/null; "
       "set -- $(hash); echo $#; hash -r; set -- $(hash); echo $#; f 2>/dev/null || echo no f; "
       "h() { echo h; }; h; g; unset -f g h; g 2>/dev/null || echo no g; cat </dev/null; "
       "set -- $(hash); echo $#; echo end )",
       "f\ng\n2\n0\nno f\nh\ng\nno g\n1\nend\n"),
    sh("built-in option errors", "cd -x", "", "sh: cd: line 1: illegal option -x\n", 2),
]

DOT = [
    Case("dot runs a file with arguments", ["sh", "-c", ". ./inc a b; echo $x $#"],
         files={"inc": "x=$1$2; echo in $#\n"}, stdout="in 2\nab 0\n"),
    Case("dot return ends the file", ["sh", "-c", ". ./inc; echo $?"],
         files={"inc": "echo a; return 5; echo b\n"}, stdout="a\n5\n"),
    Case("dot searches PATH before the current directory", ["sh", "-c", "PATH=$PWD/bin:$PATH; . inc"],
         files={"inc": "echo current\n", "bin/inc": "echo from path\n"}, stdout="from path\n"),
    Case("dot falls back to the current directory", ["sh", "-c", ". inc"],
         files={"inc": "echo current\n"}, stdout="current\n"),
    Case("dot of a missing file", ["sh", "-c", ". nosuch_inc; echo never"],
         stderr="sh: .: line 1: nosuch_inc: not found\n", status=2),
    Case("dot opens a name with a slash as it is", ["sh", "-c", "mkdir dir; . ./dir/; echo never"],
         stderr="sh: .: line 1: can't open './dir/'\n", status=2),
    Case("dot error message names the file", ["sh", "-c", ". ./inc"],
         files={"inc": "\ncd /nonexistent\n"}, stderr="sh: cd: line 2: can't cd to /nonexistent\n", status=2),
]

CASES = DIRECTORIES + READ + GETOPTS + VARIABLES + COMMANDS + DOT
