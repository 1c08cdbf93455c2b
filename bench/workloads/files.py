# Tree walking and comparison over a generated directory tree.
import os
import shutil
from datagen import scratch, text_file


def tree():
    d = scratch("files-tree")
    root = os.path.join(d, "a")
    if not os.path.exists(root):
        for i in range(60):
            for j in range(30):
                text_file(os.path.join(root, f"d{i}", f"f{j}.txt") if os.makedirs(os.path.join(root, f"d{i}"), exist_ok=True) is None else "", 2000, seed=i * 31 + j)
        shutil.copytree(root, os.path.join(d, "b"))
        text_file(os.path.join(d, "b", "d7", "f3.txt"), 2000, seed=999)
    return {"dir": d}


WORKLOADS = [
    Workload("find-name", "{links}/find {dir}/a -name 'f1*'", "find {dir}/a -name 'f1*'", prepare=tree),
    Workload("grep-recursive", "{links}/grep -r -c router {dir}/a | sort", "grep -r -c router {dir}/a | sort", prepare=tree),
    Workload("ls-long-recursive", "{links}/ls -lR {dir}/a | wc -l", "ls -lR {dir}/a | wc -l", prepare=tree),
    Workload("diff-files", "{links}/diff {dir}/a/d7/f3.txt {dir}/b/d7/f3.txt | wc -l",
             "diff -u {dir}/a/d7/f3.txt {dir}/b/d7/f3.txt | wc -l", prepare=tree, compare=False),
    Workload("du-tree", "{links}/du -s {dir}/a", "du -s {dir}/a", prepare=tree),
]
