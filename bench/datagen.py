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
