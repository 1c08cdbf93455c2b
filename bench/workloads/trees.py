# Big jobs: 64 MiB through gunzip, bunzip2 and sort, a 5,000-file tree through tar, cp -a and
# rm -r, and the listing of a 200 MiB archive. The tree jobs each start from
# a clean destination, removed by the system rm on both sides alike. Our
# archives pad less and our long listing has no "total" lines, so those
# outputs are not compared.
import os
import subprocess
from datagen import random_file, scratch, text_file


def text_64m():
    d = scratch("trees")
    path = os.path.join(d, "text64m.txt")
    if not os.path.exists(path):
        text_file(path, 64 << 20, seed=5)
    for tool, packed in (("gzip", path + ".gz"), ("bzip2", path + ".bz2")):
        if not os.path.exists(packed):
            with open(packed, "wb") as out:
                subprocess.run([tool, "-9", "-c", path] if tool == "bzip2" else [tool, "-c", path],
                               stdout=out, check=True)
    return {"text": path, "gz": path + ".gz", "bz2": path + ".bz2"}


def tree_5000():
    d = scratch("trees")
    root = os.path.join(d, "t5000")
    if not os.path.exists(root):
        for i in range(100):
            sub = os.path.join(root, f"d{i:02}")
            os.makedirs(sub)
            for j in range(50):
                text_file(os.path.join(sub, f"f{j:02}.txt"), 300 + (i * 50 + j) % 7000, seed=i * 50 + j)
        os.symlink("d00/f00.txt", os.path.join(root, "link"))
    tarball = os.path.join(d, "t5000.tar")
    if not os.path.exists(tarball):
        subprocess.run(["tar", "-cf", tarball, "-C", d, "t5000"], check=True)
    big = os.path.join(d, "big200m.tar")
    if not os.path.exists(big):
        bd = os.path.join(d, "big")
        os.makedirs(bd, exist_ok=True)
        for k in range(40):
            random_file(os.path.join(bd, f"part{k:02}.bin"), 5 << 20, seed=k)
        subprocess.run(["tar", "-cf", big, "-C", d, "t5000", "big"], check=True)
    return {"dir": d, "tree": root, "tar": tarball, "big": big}


def out(side):
    return "rm -rf {dir}/out-" + side + " && mkdir {dir}/out-" + side + " && "


WORKLOADS = [
    Workload("gunzip-64m", "{links}/gunzip -c {gz} | wc -c", "gzip -dc {gz} | wc -c", prepare=text_64m),
    Workload("tar-create-5000", "cd {dir} && {links}/tar -cf - t5000 | wc -c",
             "cd {dir} && tar -cf - t5000 | wc -c", prepare=tree_5000, compare=False),
    Workload("tar-create-5000x5", "cd {dir} && {links}/tar -cf - t5000 t5000 t5000 t5000 t5000 | wc -c",
             "cd {dir} && tar -cf - t5000 t5000 t5000 t5000 t5000 | wc -c", prepare=tree_5000, compare=False),
    Workload("bunzip2-9-64m", "{links}/bunzip2 -c {bz2} | wc -c", "bzip2 -dc {bz2} | wc -c", prepare=text_64m),
    Workload("sort-64m", "{links}/sort {text} | md5sum", "LC_ALL=C sort {text} | md5sum", prepare=text_64m),
    Workload("tar-extract-5000", out("ours") + "{links}/tar -xf {tar} -C {dir}/out-ours",
             out("theirs") + "tar -xf {tar} -C {dir}/out-theirs", prepare=tree_5000),
    Workload("tar-list-200m", "{links}/tar -tf {big} | wc -l", "tar -tf {big} | wc -l", prepare=tree_5000),
    Workload("cp-a-5000", out("ours") + "{links}/cp -a {tree} {dir}/out-ours/",
             out("theirs") + "cp -a {tree} {dir}/out-theirs/", prepare=tree_5000),
    # The copy to remove is made by the system cp on both sides.
    Workload("rm-r-5000", out("ours") + "cp -a {tree} {dir}/out-ours/ && {links}/rm -r {dir}/out-ours/t5000",
             out("theirs") + "cp -a {tree} {dir}/out-theirs/ && rm -r {dir}/out-theirs/t5000", prepare=tree_5000),
    Workload("ls-lR-5000", "{links}/ls -lR {tree} | wc -l", "ls -lR {tree} | wc -l", prepare=tree_5000,
             compare=False),
]
