# Text processing on generated log-like files (4 MiB to 256 MiB) and tables of words and numbers.
import os
import random
from datagen import WORDS, scratch, text_file


def log_20m():
    d = scratch("text")
    path = os.path.join(d, "log20m.txt")
    if not os.path.exists(path):
        text_file(path, 20 << 20, seed=7)
    return {"input": path}


W = lambda name, ours, theirs: Workload(name, ours, theirs, prepare=log_20m)


def log_256m():
    path = os.path.join(scratch("text"), "log256m.txt")
    if not os.path.exists(path):
        text_file(path, 256 << 20, seed=26)
    return {"input": path}


G = lambda name, args: Workload(name, "{links}/grep " + args + " {input} | md5sum",
                                "grep " + args + " {input} | md5sum", prepare=log_256m)


def word_text_4m():
    path = os.path.join(scratch("text"), "words4m.txt")
    if not os.path.exists(path):
        text_file(path, 4 << 20, seed=44)
    return {"input": path}


def table_file(path, size, sep, seed):
    """Rows of a word, an int, a 0-999 int, an interface name and a float."""
    rng = random.Random(seed)
    with open(path, "w") as f:
        written = 0
        while written < size:
            line = sep.join((rng.choice(WORDS), str(rng.randint(0, 99999)), str(rng.randint(0, 999)),
                             "eth%d" % rng.randint(0, 3), "%.3f" % (rng.random() * 1000))) + "\n"
            f.write(line)
            written += len(line)


def table(name, size, sep, seed):
    def prepare():
        path = os.path.join(scratch("text"), name)
        if not os.path.exists(path):
            table_file(path, size, sep, seed)
        return {"input": path}
    return prepare


# Each awk program runs against mawk and, in a -gawk twin, against gawk.
def awk_pair(name, program, prepare):
    command = " " + program + " {input}"
    return [Workload(name, "{links}/awk" + command, "mawk" + command, prepare=prepare),
            Workload(name + "-gawk", "{links}/awk" + command, "gawk" + command, prepare=prepare)]


AWK_WORKLOADS = (
    awk_pair("awk-count-words-4m", "'{{for (i = 1; i <= NF; i++) c[$i]++}} "
             "END {{for (w in c) {{n++; if (c[w] > m) m = c[w]}}; print n, m}}'", word_text_4m)
    + awk_pair("awk-printf-report-16m", "'{{printf \"%-10s|%8d|%10.3f|%6x|%s\\n\", $1, $2, $5, $3, $4}}'",
               table("table16m.txt", 16 << 20, " ", 16))
    + awk_pair("awk-filter-csv-64m", "-F, '$3 > 500 {{n++}} END {{print n}}'",
               table("table64m.csv", 64 << 20, ",", 64))
    + awk_pair("awk-sum-field-64m", "'{{s += $3}} END {{print s}}'", table("table64m.txt", 64 << 20, " ", 65))
)

WORKLOADS = AWK_WORKLOADS + [
    W("sed-substitute", "{links}/sed 's/lease/LEASE/g' {input}", "sed 's/lease/LEASE/g' {input}"),
    W("sed-delete-regex", "{links}/sed '/^[a-z]* [0-9]/d' {input}", "sed '/^[a-z]* [0-9]/d' {input}"),
    W("grep-fixed", "{links}/grep -F -c gateway {input}", "grep -F -c gateway {input}"),
    W("grep-regex", "{links}/grep -c 'eth[0-9] .*error' {input}", "grep -c 'eth[0-9] .*error' {input}"),
    G("grep-E-alternation-256m", "-E '(error|warning) .* lease [0-9]+5$'"),
    G("grep-v-anchored-256m", "-v '^[0-9]'"),
    W("grep-invert-count", "{links}/grep -vc route {input}", "grep -vc route {input}"),
    W("awk-sum-field", "{links}/awk '{{s += length($2)}} END {{print s}}' {input}", "mawk '{{s += length($2)}} END {{print s}}' {input}"),
    W("awk-count-words", "{links}/awk '{{for (i = 1; i <= NF; i++) c[$i]++}} END {{for (w in c) n++; print n}}' {input}",
      "mawk '{{for (i = 1; i <= NF; i++) c[$i]++}} END {{for (w in c) n++; print n}}' {input}"),
    W("sort-lines", "{links}/sort {input}", "LC_ALL=C sort {input}"),
    W("sort-numeric-field", "{links}/sort -n {input}", "LC_ALL=C sort -n {input}"),
    W("uniq-count", "{links}/uniq -c {input}", "uniq -c {input}"),
    # Column widths differ by design; the counts are what is compared by eye.
    Workload("wc-all", "{links}/wc {input}", "wc {input}", prepare=log_20m, compare=False),
    W("cut-fields", "{links}/cut -d ' ' -f 2,4 {input}", "cut -d ' ' -f 2,4 {input}"),
    W("tr-upper", "{links}/tr a-z A-Z < {input}", "tr a-z A-Z < {input}"),
    W("head-tail", "{links}/tail -n 1000 {input}", "tail -n 1000 {input}"),
    W("md5sum", "{links}/md5sum < {input}", "md5sum < {input}"),
    W("sha256sum", "{links}/sha256sum < {input}", "sha256sum < {input}"),
    W("cat", "{links}/cat {input}", "cat {input}"),
]
