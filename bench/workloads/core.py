# Start-up cost: the same shell loop runs our `true` and the system's 2000 times.
import shutil

LOOP = "i=0; while [ $i -lt 2000 ]; do {prog}; i=$((i+1)); done"

WORKLOADS = [
    Workload("startup-true-x2000", LOOP.replace("{prog}", "{links}/true"),
             LOOP.replace("{prog}", shutil.which("true") or "/bin/true")),
]
