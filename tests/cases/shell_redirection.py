# Redirections with saved and restored descriptors, no-clobber, and
# here-documents of every form, including bodies far larger than a pipe.
from corvane_harness import Case


def sh(name, script, stdout="", stderr="", status=0, **kw):
    return Case(name, ["sh", "-c", script], stdout=stdout, stderr=stderr, status=status, **kw)


BIG = "".join(f"line {i:06d} of the body\n" for i in range(40000))   # about 1 MiB

REDIRECTIONS = [
    sh("output, append, input", "echo a >f; echo b >>f; cat <f", "a\nb\n"),
    sh("read-write opens without truncating", "echo abc >f; cat <>f", "abc\n"),
    sh("duplicate and close", "{ echo err >&2; } 2>&1 >/dev/null | wc -l; echo hi >&-; echo ok", "1\nok\n",
       "sh: write error: Bad file descriptor\n"),
    sh("exec keeps descriptors", "exec 3>f; echo x >&3; exec 3>&-; cat f", "x\n"),
    sh("exec redirection of standard input", "printf 'l1\\nl2\\n' >f; exec <f; read a; read b; echo $b $a", "l2 l1\n"),
    sh("descriptors restored after a built-in", "echo a >f; echo b; cat f", "b\na\n"),
    sh("descriptors restored after a failing redirection",
       "echo a >/nonexistent/f; echo $?; echo still here", "1\nstill here\n",
       "sh: can't create /nonexistent/f: nonexistent directory\n"),
    sh("failing redirection on a special built-in is fatal", ": >/nonexistent/f; echo never", "",
       "sh: can't create /nonexistent/f: nonexistent directory\n", 2),
    sh("missing input file", "cat <missing; echo $?", "1\n", "sh: can't open missing: no such file\n"),
    sh("compound command redirection", "{ echo a; echo b; } >f; while read l; do echo \"<$l>\"; done <f",
       "<a>\n<b>\n"),
    sh("redirection on a loop is restored", "for i in 1 2; do echo $i; done >f; echo out; cat f", "out\n1\n2\n"),
    sh("file named by a variable", "x=o.txt; echo hi >$x; cat o.txt", "hi\n"),
    sh("duplication to a word names a file", "x=err; echo hi >&$x; cat err", "hi\n"),
    sh("duplication to a word on another fd", "x=err; echo hi 3>&$x; echo $?", "1\n", "sh: redir error\n"),
    sh("arithmetic error in a target ends the shell", "echo hi >f$((1/0)); echo after", "",
       "sh: divide by zero\n", 2),
    sh("noclobber", "set -C; echo a >f; echo b >f; echo $?; echo c >|f; cat f; echo d >/dev/null; echo $?",
       "1\nc\n0\n", "sh: can't create f: File exists\n"),
    sh("trace goes to the original standard error", "set -x; echo a 2>/dev/null", "a\n", "+ echo a\n"),
    sh("trace shows assignments and PS4", "PS4='>> '; set -x; x=1 y=2; echo $x", "1\n", ">> x=1 y=2\n>> echo 1\n"),
]

HEREDOCS = [
    sh("expanded body", "x=5; cat <<EOF\na${x}b $((x+1)) $(echo c) \\$x \\\\ \"q\" 'q'\nEOF\n",
       "a5b 6 c $x \\ \"q\" 'q'\n"),
    sh("quoted delimiter keeps the body", "cat <<'EOF'\n$x `y` \\z\nEOF\n", "$x `y` \\z\n"),
    sh("partly quoted delimiter", "cat <<E\"O\"F\n$x\nEOF\n", "$x\n"),
    sh("strip tabs", "cat <<-EOF\n\t\tone\n\tEOF\n", "one\n"),
    sh("two here-documents on one line", "cat <<A; cat <<B\na\nA\nb\nB\n", "a\nb\n"),
    sh("here-document in a loop body", "for i in 1 2; do cat <<E\n$i\nE\ndone\n", "1\n2\n"),
    sh("here-document with another descriptor", "cat 3<<E /dev/fd/3\nthree\nE\n", "three\n"),
    sh("delimiter on the last line without a newline",
       "cat <<E\nbody\nE", "body\n"),
    sh("delimiter ending a substitution without a newline",
       "x=$(cat <<E\nbody\nE)\necho \"[$x]\"; y=`cat <<E\nin bq\nE`; echo \"[$y]\"; cat <<E\nE)\nE\n",
       "[body]\n[in bq]\nE)\n"),
    sh("backslash before a double quote stays in a body", "cat <<E\na\\\"b \\$x \\\\\nE\n", "a\\\"b $x \\\n"),
    sh("reading a here-document", "while read a b; do echo \"$b-$a\"; done <<E\n1 2\n3 4\nE\n", "2-1\n4-3\n"),
    Case("large literal body", ["sh", "big.sh"], files={"big.sh": "cat <<'E'\n" + BIG + "E\n"}, stdout=BIG),
    Case("large expanded body", ["sh", "big.sh"], files={"big.sh": "x=y; cat <<E | tail -n 1\n" + BIG + "$x\nE\n"},
         stdout="y\n"),
    sh("expanded body larger than a pipe with substitutions",
       "cat <<E | wc -c\n$(yes 0123456789abcdef | head -n 8192)\nE\n", "139264\n"),
]

CASES = REDIRECTIONS + HEREDOCS
