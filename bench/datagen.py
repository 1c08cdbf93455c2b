"""Seeded benchmark inputs, made on the fly in a scratch directory (never committed)."""
import os
import random

WORDS = ("router interface address lease renew packet route table eth0 wlan0 br-lan "
         "dhcp server client option gateway netmask broadcast 192.168.1.1 10.0.0.1 "
         "error warning info debug kernel module firmware uptime load memory").split()


def text_file(path, size, seed=1, words_per_line=(3, 14)):
    """Log-like lines of words and numbers, about `size` bytes."""
    rng = random.Random(seed)
    with open(path, "w") as f:
        written = 0
        while written < size:
            n = rng.randint(*words_per_line)
            line = " ".join(rng.choice(WORDS) if rng.random() < 0.8 else str(rng.randint(0, 99999))
                            for _ in range(n)) + "\n"
            f.write(line)
            written += len(line)
    return path


def random_file(path, size, seed=2):
    rng = random.Random(seed)
    with open(path, "wb") as f:
        f.write(rng.randbytes(size))
    return path


def scratch(name):
    d = os.path.join(os.environ.get("BENCH_DIR", "/tmp/corvane-bench"), name)
    os.makedirs(d, exist_ok=True)
    return d


IDENTS = ("len count buf fd ret err flags addr mask port lease iface opt state idx "
          "next prev head tail node entry table route msg sock timeout").split()
SOURCE_REPEATED = ("", "", "", "{", "}", "\t{", "\t}", "\t\t}", "\treturn 0;", "\t\tbreak;",
                   "\treturn -1;", "\t\tcontinue;", "#endif", "\t} else {")


def source_line(rng):
    """One line of C-like source: a third are blank lines, lone braces and
    stock statements that recur all over a real file."""
    if rng.random() < 0.34:
        return rng.choice(SOURCE_REPEATED)
    a, b, c = (rng.choice(IDENTS) for _ in range(3))
    forms = (f"\t{a} = {b}_get({c}, {rng.randint(0, 999)}, sizeof(*{a}));",
             f"\tif ({a} < {b}->{c} && {c} != NULL)",
             f"\t\t{a}->{b} = {c}->{a} + {rng.randint(0, 99)};",
             f"static int {a}_{b}(struct {c} *{a}, unsigned {b})",
             f"\t/* the {a} of this {b} follows its {c} */",
             f"\tfor ({a} = 0; {a} < {b}->{c}; {a}++)")
    return rng.choice(forms)


def source_pair(path_a, path_b, lines, seed=1, edit_every=100):
    """Two versions of one C-like source file: the second has lines
    inserted, deleted and changed here and there (one edit per about
    `edit_every` lines)."""
    rng = random.Random(seed)
    first = [source_line(rng) for _ in range(lines)]
    second = []
    for line in first:
        r = rng.random() * edit_every
        if r < 1:
            second.extend(source_line(rng) for _ in range(rng.randint(1, 4)))
            second.append(line)
        elif r < 2:
            continue
        elif r < 3:
            second.append(source_line(rng))
        else:
            second.append(line)
    for path, body in ((path_a, first), (path_b, second)):
        with open(path, "w") as f:
            f.write("\n".join(body) + "\n")
    return path_a, path_b


def blank_pair(path_a, path_b, lines, seed=1, edits=8):
    """Two files of blank lines; the second has a few lines added, removed
    or given text."""
    rng = random.Random(seed)
    second = [""] * lines
    for _ in range(edits):
        at = rng.randrange(len(second))
        kind = rng.randrange(3)
        if kind == 0:
            second.insert(at, f"line {at}")
        elif kind == 1:
            del second[at:at + rng.randint(1, 3)]
        else:
            second[at] = f"changed {at}"
    with open(path_a, "w") as f:
        f.write("\n" * lines)
    with open(path_b, "w") as f:
        f.write("\n".join(second) + "\n")
    return path_a, path_b
