# ip listings in a network namespace holding 10,000 routes and 1,000
# addresses. The output formats differ (ours prints no proto/scope columns),
# so only time and memory are compared.
import atexit
import os
import subprocess
from datagen import scratch

NAMESPACE = "corvane-bench-ip"


def namespace():
    if os.geteuid() != 0:
        raise SystemExit("the ip workloads need root for their network namespace")
    batch = os.path.join(scratch("net"), "fill.batch")
    with open(batch, "w") as f:
        f.write("link set lo up\nlink add cvb0 type veth peer name cvb1\nlink set cvb0 up\nlink set cvb1 up\n")
        for i in range(10000):
            f.write(f"route add 10.{100 + i // 250}.{i % 250}.0/24 dev cvb0\n")
        for i in range(1000):
            f.write(f"addr add 10.99.{i // 250}.{i % 250 + 1}/32 dev cvb1\n")
    subprocess.run(["/usr/sbin/ip", "netns", "add", NAMESPACE], check=True)
    atexit.register(subprocess.run, ["/usr/sbin/ip", "netns", "del", NAMESPACE])
    subprocess.run(["/usr/sbin/ip", "-n", NAMESPACE, "-batch", batch], check=True)
    return {"ns": NAMESPACE}


_made = {}


def prepare():
    if not _made:
        _made.update(namespace())
    return dict(_made)


WORKLOADS = [
    Workload("ip-route-show-10000", "/usr/sbin/ip netns exec {ns} {links}/ip -4 route show | wc -l",
             "/usr/sbin/ip netns exec {ns} /usr/sbin/ip -4 route show | wc -l", prepare=prepare),
    Workload("ip-address-show-1000", "/usr/sbin/ip netns exec {ns} {links}/ip address show | wc -l",
             "/usr/sbin/ip netns exec {ns} /usr/sbin/ip address show | wc -l", prepare=prepare),
]
