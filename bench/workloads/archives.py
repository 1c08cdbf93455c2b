# Compression and archives: 16 MiB of text, and a tree of small files.
import os
import subprocess
from datagen import random_file, scratch, text_file


def text_16m():
    d = scratch("archives")
    path = os.path.join(d, "text16m.txt")
    if not os.path.exists(path):
        text_file(path, 16 << 20, seed=11)
    for tool, ext in (("gzip", "gz"), ("bzip2", "bz2")):
        packed = f"{path}.{ext}"
        if not os.path.exists(packed):
            with open(packed, "wb") as out:
                subprocess.run([tool, "-c", path], stdout=out, check=True)
    return {"input": path, "gz": path + ".gz", "bz2": path + ".bz2"}


def tree():
    d = scratch("archives-tree")
    root = os.path.join(d, "tree")
    if not os.path.exists(root):
        for i in range(40):
            sub = os.path.join(root, f"dir{i}")
            os.makedirs(sub)
            for j in range(25):
                text_file(os.path.join(sub, f"file{j}.txt"), 4000, seed=i * 100 + j)
        random_file(os.path.join(root, "blob.bin"), 2 << 20)
    tarball = os.path.join(d, "tree.tar")
    if not os.path.exists(tarball):
        subprocess.run(["tar", "-cf", tarball, "-C", d, "tree"], check=True)
    return {"dir": d, "tar": tarball}


WORKLOADS = [
    Workload("bunzip2-16m", "{links}/bunzip2 -c {bz2}", "bzip2 -dc {bz2}", prepare=text_16m),
    Workload("gunzip-16m", "{links}/gunzip -c {gz}", "gzip -dc {gz}", prepare=text_16m),
    # Compressed bytes may differ between compressors; what matters is size and time.
    Workload("gzip-16m", "{links}/gzip -c {input} | wc -c", "gzip -c {input} | wc -c", prepare=text_16m,
             compare=False),
    Workload("tar-list", "{links}/tar -tf {tar}", "tar -tf {tar}", prepare=tree),
    Workload("tar-create", "cd {dir} && {links}/tar -cf - tree | wc -c", "cd {dir} && tar -cf - tree | wc -c",
             prepare=tree, compare=False),
]
