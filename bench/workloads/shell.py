# Shell interpretation: loops, arithmetic, expansion and function calls.
SCRIPT = ("i=0; s=; while [ $i -lt 20000 ]; do i=$((i+1)); case $i in *7) s=$s.;; esac; "
          "f() {{ x=${{1#?}}; }}; f $i; done; echo ${{#s}} $x")

# Starting commands: the same external program, each side's own `true` (so
# the program's own start-up counts), and command substitutions.
LOOP = "i=0; while [ $i -lt 2000 ]; do {body}; i=$((i+1)); done"
EXTERNAL = LOOP.format(body="/bin/true")
OWN_TRUE = LOOP.format(body="{true}")
SUBST = LOOP.format(body="x=$(echo $i)") + "; echo $x"

WORKLOADS = [
    Workload("sh-loop-arith", "{links}/sh -c '" + SCRIPT + "'", "dash -c '" + SCRIPT + "'"),
    Workload("sh-external-true", "{links}/sh -c '" + EXTERNAL + "'", "dash -c '" + EXTERNAL + "'"),
    Workload("sh-own-true", "{links}/sh -c '" + OWN_TRUE.format(true="{links}/true") + "'",
             "dash -c '" + OWN_TRUE.format(true="/bin/true") + "'"),
    Workload("sh-command-subst", "{links}/sh -c '" + SUBST + "'", "dash -c '" + SUBST + "'"),
]
