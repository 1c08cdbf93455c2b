# A start-up script of the kind the router runs: configuration read from a
# file, functions, case, here-documents, a background daemon and traps.
from corvane_harness import Case

BOOT = r'''#!/bin/sh
# read key=value pairs, skipping comments and blank lines
load_config() {
    while IFS='=' read -r key value; do
        case $key in
        ''|'#'*) continue ;;
        esac
        eval "cfg_$key=\$value"
        count=$((count + 1))
    done < "$1"
}

log() { echo "boot: $*"; }

start_daemon() {
    name=$1; shift
    ( trap 'echo "$name stopping" >> state/stopped; exit 0' TERM
      echo "$name started" > "state/$name"
      while :; do /bin/sleep 0.05; done ) &
    eval "pid_$name=$!"
}

trap 'log "shutdown"; for d in $daemons; do eval kill \$pid_$d; done; wait; log $(sort state/stopped); log done' EXIT

count=0
mkdir -p state
load_config ./router.conf
log "loaded $count settings"

for iface in $cfg_interfaces; do
    case $iface in
    eth*) kind=wired ;;
    wl*)  kind=wireless ;;
    *)    kind=unknown ;;
    esac
    log "$iface is $kind"
done

cat > state/hosts <<EOF
127.0.0.1 localhost
${cfg_lan_ip:-192.0.2.1} ${cfg_hostname:-router}
EOF

daemons="dhcp dns"
for d in $daemons; do start_daemon $d; done
until [ -f state/dhcp ] && [ -f state/dns ]; do /bin/sleep 0.02; done
log "$(cat state/dhcp), $(cat state/dns)"
n=0
while read -r addr host; do n=$((n+1)); log "host $n: $host=$addr"; done < state/hosts
[ "${cfg_debug-}" = yes ] && log debug on || log debug off
exit 0
'''

CONF = """# router settings
hostname=gw
interfaces=eth0 eth1 wlan0 ppp0

lan_ip=198.51.100.1
"""

CASES = [
    Case("router start-up script", ["sh", "./boot.sh"], files={"boot.sh": BOOT, "router.conf": CONF},
         stdout="boot: loaded 3 settings\nboot: eth0 is wired\nboot: eth1 is wired\nboot: wlan0 is wireless\n"
                "boot: ppp0 is unknown\nboot: dhcp started, dns started\nboot: host 1: localhost=127.0.0.1\n"
                "boot: host 2: gw=198.51.100.1\nboot: debug off\nboot: shutdown\n"
                "boot: dhcp stopping dns stopping\nboot: done\n",
         expect_files={"state/hosts": "127.0.0.1 localhost\n198.51.100.1 gw\n"}),
]
