# Shell interpretation: loops, arithmetic, expansion and function calls.
SCRIPT = ("i=0; s=; while [ $i -lt 20000 ]; do i=$((i+1)); case $i in *7) s=$s.;; esac; "
          "f() {{ x=${{1#?}}; }}; f $i; done; echo ${{#s}} $x")

WORKLOADS = [
    Workload("sh-loop-arith", "{links}/sh -c '" + SCRIPT + "'", "dash -c '" + SCRIPT + "'"),
]
