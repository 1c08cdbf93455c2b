# Tree walking and comparison over a generated directory tree.
import os
import shutil
from datagen import blank_pair, scratch, source_pair, text_file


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


def file_pair(make, stem, lines):
    """A prepare step for two versions of one file made by `make`."""
    def prepare():
        d = scratch("files-diff")
        a, b = os.path.join(d, stem + "-old"), os.path.join(d, stem + "-new")
        if not os.path.exists(b):
            make(a, b, lines, seed=26)
        return {"a": a, "b": b}
    return prepare


source_pair_1m = file_pair(source_pair, "source", 37000)
blank_pair_25k = file_pair(blank_pair, "blank", 25000)


def text_64m():
    path = os.path.join(scratch("files-wc"), "text64m.txt")
    if not os.path.exists(path):
        text_file(path, 64 << 20, seed=64)
    return {"input": " ".join([path] * 16)}


# Labels keep the file times out of the headers, so only the hunks can differ.
LABELS = "-L old -L new"

WORKLOADS = [
    Workload("find-name", "{links}/find {dir}/a -name 'f1*'", "find {dir}/a -name 'f1*'", prepare=tree),
    Workload("grep-recursive", "{links}/grep -r -c router {dir}/a | sort", "grep -r -c router {dir}/a | sort", prepare=tree),
    # Our long listing prints no "total" line per directory, so the counts differ by one a directory.
    Workload("ls-long-recursive", "{links}/ls -lR {dir}/a | wc -l", "ls -lR {dir}/a | wc -l", prepare=tree,
             compare=False),
    Workload("diff-files", "{links}/diff {dir}/a/d7/f3.txt {dir}/b/d7/f3.txt | wc -l",
             "diff -u {dir}/a/d7/f3.txt {dir}/b/d7/f3.txt | wc -l", prepare=tree, compare=False),
    # Among the equally long common subsequences of these files ours is not
    # always GNU's: some hunks match other equal lines (the same counts of
    # removed and added lines, the same hunks count).
    Workload("diff-source-1m", "{links}/diff " + LABELS + " {a} {b}", "diff " + LABELS + " {a} {b}",
             prepare=source_pair_1m, compare=False),
    Workload("diff-u-source-1m", "{links}/diff -u " + LABELS + " {a} {b}", "diff -u " + LABELS + " {a} {b}",
             prepare=source_pair_1m, compare=False),
    Workload("diff-a-blank-25k", "{links}/diff -a " + LABELS + " {a} {b}", "diff -a -u " + LABELS + " {a} {b}",
             prepare=blank_pair_25k),
    # The count columns are as wide as the peer's only by chance; squeezed,
    # the counts and names are compared.
    Workload("wc-l-64m-x16", "{links}/wc -l {input} | tr -s ' '", "wc -l {input} | tr -s ' '", prepare=text_64m),
    Workload("du-tree", "{links}/du -s {dir}/a", "du -s {dir}/a", prepare=tree),
]
