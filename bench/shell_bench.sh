#!/bin/sh
# Times the shell against the system's dash on typical boot-script work:
# bench/shell_bench.sh PATH-TO-CORVANE-SH [dash]
ours=${1:?usage: shell_bench.sh SHELL [OTHER]}
other=${2:-dash}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

i=0
while [ $i -lt 20000 ]; do echo "x=\$((x+1)); : \$x"; i=$((i+1)); done > big.sh
while [ $(wc -c < big.sh) -lt 1048576 ]; do cat big.sh big.sh > big2.sh; mv big2.sh big.sh; done
mkdir many; (cd many && i=0 && while [ $i -lt 10000 ]; do : > f$i; i=$((i+1)); done)

set -- \
  "loop" 'i=0; while [ $i -lt 200000 ]; do i=$((i+1)); done' \
  "functions" 'f() { r=$1; }; i=0; while [ $i -lt 20000 ]; do f $i; i=$((i+1)); done' \
  "parse 1 MiB" '. ./big.sh' \
  "externals" 'i=0; while [ $i -lt 2000 ]; do /bin/true; i=$((i+1)); done' \
  "trim" 'x=/usr/local/lib/some/long/path/name.so.1.2.3; i=0; while [ $i -lt 50000 ]; do y=${x%%.*} z=${x##*/}; i=$((i+1)); done' \
  "split" 'l=$(i=0; while [ $i -lt 20000 ]; do printf "w%d " $i; i=$((i+1)); done); i=0; while [ $i -lt 20 ]; do set -- $l; i=$((i+1)); done' \
  "glob" 'i=0; while [ $i -lt 20 ]; do set -- many/*; i=$((i+1)); done' \
  "arithmetic" 'i=0; x=0; while [ $i -lt 100000 ]; do x=$(( (x * 3 + i) % 1000003 )); i=$((i+1)); done'

seconds() {
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    echo $(( (end - start) / 1000000 ))
}
printf '%-14s %10s %10s\n' test "ours ms" "$other ms"
while [ $# -gt 0 ]; do
    a=$(seconds "$ours" -c "$2")
    b=$(seconds "$other" -c "$2")
    printf '%-14s %10s %10s\n' "$1" "$a" "$b"
    shift 2
done
