#!/bin/sh
# Side-by-side timings of the file tools against the system's coreutils
# (LC_ALL=C). Usage: bench/files_bench.sh [LINKS_DIR] [WORK_DIR]
# Prints one line per benchmark: seconds for corvane, for the peer, the
# ratio, and for sort the peak memory against the input size.
set -e
LINKS=$(cd "${1:-build/links}" && pwd)
WORK=${2:-$(mktemp -d)}
export LC_ALL=C
mkdir -p "$WORK"
cd "$WORK"

if [ ! -f text64 ]; then
    python3 - <<'PY'
import random
random.seed(1)
words = ["".join(random.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(random.randint(2, 9)))
         for _ in range(5000)]
out, size = [], 0
while size < 64 * 1024 * 1024:
    line = str(random.randint(0, 10**6)) + " " + " ".join(random.choice(words) for _ in range(random.randint(1, 8)))
    out.append(line)
    size += len(line) + 1
open("text64", "w").write("\n".join(out) + "\n")
PY
    sort text64 > sorted64
fi
if [ ! -d tree ]; then
    mkdir tree
    for d in $(seq 0 49); do
        mkdir tree/d$d
        for f in $(seq 0 99); do printf '%0*d' $f 0 > tree/d$d/f$f; done
    done
fi

# best of three runs, in seconds
best() {
    b=
    for i in 1 2 3; do
        s=$(date +%s.%N)
        "$@" > /dev/null 2>&1
        e=$(date +%s.%N)
        t=$(echo "$e - $s" | bc)
        if [ -z "$b" ] || [ "$(echo "$t < $b" | bc)" = 1 ]; then b=$t; fi
    done
    echo "$b"
}

compare() {
    name=$1; shift
    ours=$(best "$LINKS/$@")
    peer=$(best "$@")
    printf '%-22s %8.3f %8.3f  x%.2f\n' "$name" "$ours" "$peer" "$(echo "$ours / $peer" | bc -l)"
}

printf '%-22s %8s %8s  %s\n' benchmark corvane peer ratio
compare "sort" sort text64
ours=$(best "$LINKS/sort" text64); peer=$(best sort --parallel=1 text64)
printf '%-22s %8.3f %8.3f  x%.2f\n' "sort (peer serial)" "$ours" "$peer" "$(echo "$ours / $peer" | bc -l)"
ours=$(best "$LINKS/sort" -n text64); peer=$(best sort --parallel=1 -n text64)
printf '%-22s %8.3f %8.3f  x%.2f\n' "sort -n (peer serial)" "$ours" "$peer" "$(echo "$ours / $peer" | bc -l)"
for opt in "" -n; do
    kb=$(/usr/bin/time -f %M "$LINKS/sort" $opt text64 2>&1 >/dev/null)
    size=$(stat -c %s text64)
    printf '%-22s peak %d KiB = x%.2f of input\n' "sort $opt memory" "$kb" "$(echo "$kb * 1024 / $size" | bc -l)"
done
compare "uniq -c" uniq -c sorted64
compare "cut -f2" cut -d ' ' -f2 text64
ours=$(best sh -c "$LINKS/tr a-z A-Z < text64"); peer=$(best sh -c "tr a-z A-Z < text64")
printf '%-22s %8.3f %8.3f  x%.2f\n' "tr a-z A-Z" "$ours" "$peer" "$(echo "$ours / $peer" | bc -l)"
compare "wc" wc text64
compare "cat" cat text64
compare "tail -n 10" tail -n 10 text64
ours=$(best sh -c "rm -rf c1; $LINKS/cp -a tree c1"); peer=$(best sh -c "rm -rf c2; cp -a tree c2")
printf '%-22s %8.3f %8.3f  x%.2f\n' "cp -a (with rm)" "$ours" "$peer" "$(echo "$ours / $peer" | bc -l)"
compare "ls -lR" ls -lR tree
ours=$(best sh -c "cp -a tree r1; $LINKS/rm -r r1"); peer=$(best sh -c "cp -a tree r2; rm -r r2")
printf '%-22s %8.3f %8.3f  x%.2f\n' "rm -r (with cp)" "$ours" "$peer" "$(echo "$ours / $peer" | bc -l)"
