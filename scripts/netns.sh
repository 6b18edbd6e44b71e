#!/usr/bin/env bash
# A two-namespace test bed for the proxy's network faults: NAME-near (where
# ostrel-win runs) and NAME-far (gateway and origins) joined by a veth pair,
# on private addresses that exist only inside the two namespaces.
#
#   netns.sh up NAME                 make both namespaces; prints the addresses
#                                    as shell assignments (eval "$(netns.sh up X)")
#   netns.sh cut NAME                drop everything between near and far,
#                                    silently: no RST, no ICMP, no local error
#                                    on the near side
#   netns.sh restore NAME            undo cut
#   netns.sh change NAME [--remove-old]
#                                    near gets a new address that new
#                                    connections use; connections from the old
#                                    address(es) are silently dead; prints the
#                                    new assignments
#   netns.sh move NAME               near gets a second address that new
#                                    connections use; the old one stays and
#                                    works (a second address, a renumbering
#                                    that keeps the old one)
#   netns.sh rotate6 NAME            near gets a new IPv6 address that new
#                                    connections use, and the one they used
#                                    is deprecated (still assigned), as
#                                    temporary addresses rotate
#   netns.sh noise NAME COUNT        adds and removes a route that leads
#                                    elsewhere, COUNT times, every 100 ms:
#                                    notices that change nothing for the bed
#   netns.sh stale NAME              every TCP connection between near and far
#                                    open now is silently dead from now on,
#                                    in both directions; new ones work; near
#                                    sees no change. Again: kills those made
#                                    since. Neither restore nor change revives
#                                    a stale connection
#   netns.sh down NAME               end the processes inside, remove both
#                                    namespaces; idempotent
#   netns.sh exec NAME near|far CMD...
#                                    run CMD inside (exec: CMD keeps this pid)
#
# How the silence is made: the far side holds blackhole routes for the near
# side's dead addresses, and strict reverse-path filtering on its veth, so a
# packet from a dead address is dropped on arrival and a reply to one is
# dropped before it is sent (locally generated output to a blackhole route
# fails with EINVAL on the far side only; nothing goes on the wire). The near
# side's neighbour entry for the far side is permanent: the filtered far side
# no longer answers ARP from a dead address, and a failed neighbour lookup
# would report EHOSTUNREACH to the near sockets, which a real network that
# swallows traffic further away never does.
#
# How stale is made: an nftables table in far (made by the first stale) gives
# each TCP connection that opens across the veth, in either direction, a
# conntrack mark equal to the current epoch, and drops, on arrival and before
# sending, every TCP packet on the veth that lacks a connection of the current
# epoch. stale bumps the epoch in one transaction, so every connection open at
# that moment, and any made before the table existed, loses all its packets.
# The far sockets are not told: TCP takes a packet dropped on its way out as
# a failed send, keeps the data, backs its timer off and, like the near side,
# ends with ETIMEDOUT after its usual retries. The near side sees no address,
# route or link change, no ICMP and no RST. Conntrack in far is set
# to track only from the SYN (a mid-stream packet never opens a new, current
# entry), to leave window and RST checking to the endpoints, and to keep
# half-closed and retransmitting connections far longer than a test runs.
# Traffic inside far (gateway to origins on lo) is not touched.
#
# IPv6: each side also has an address of a unique local prefix of the bed's
# own (up prints NEAR_ADDR6 and FAR_ADDR6), which rotate6 acts on; cut and
# change act on IPv4 only (stale covers TCP over both).
#
# NAME: letters, digits, '-', '_'; at most 40 characters. Include the test's
# pid so parallel runs do not meet. Needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN).
set -euo pipefail

die() { echo "netns.sh: $*" >&2; exit 1; }
usage() { sed -n '6,37p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

IF=veth0
CUT_PROTO=201 # marks the cut's routes, so restore leaves change's in place
STALE_TABLE=netns_sh_stale # stale's nftables table (inet) in far

[[ $# -ge 2 ]] || usage
cmd=$1 name=$2
shift 2
[[ $name =~ ^[A-Za-z0-9_-]{1,40}$ ]] || die "bad NAME '$name' (letters, digits, '-', '_'; at most 40)"
near=$name-near far=$name-far

# 10.A.B.0/24 from a hash of NAME: A in 64..191, B in 0..255.
h=$(printf '%s' "$name" | cksum | cut -d' ' -f1)
net=10.$((64 + (h >> 8) % 128)).$((h % 256))
far_addr=$net.1
net6=fd6f:$(printf '%x' $(((h >> 16) % 65536))):$(printf '%x' $((h % 65536)))

exists() { [[ -e /run/netns/$1 ]]; }
need_up() { if ! exists "$near" || ! exists "$far"; then die "$name is not up (run: netns.sh up $name)"; fi; }
nsysctl() { ip netns exec "$1" sysctl -qw "$2" >/dev/null; }
# Near side's IPv4 addresses on the veth, and the one new connections use.
near_addrs() { ip -n "$near" -4 -o addr show dev "$IF" | awk '{split($4, a, "/"); print a[1]}'; }
near_src() { ip -n "$near" -4 route get "$far_addr" | sed -n 's/.* src \([0-9.]*\).*/\1/p'; }

# A process left inside would keep the namespace (and its veth) alive after
# its name is gone: TERM, two seconds' grace, then KILL.
kill_inside() {
  local pids try
  for try in TERM 1 2 3 4 5 6 7 8 9 10 KILL; do
    mapfile -t pids < <(ip netns pids "$1" 2>/dev/null)
    ((${#pids[@]})) || return 0
    case $try in
      TERM | KILL) kill -"$try" "${pids[@]}" 2>/dev/null || true ;;
      *) sleep 0.2 ;;
    esac
  done
}

down() {
  local ns
  for ns in "$near" "$far"; do
    exists "$ns" || continue
    kill_inside "$ns"
    ip netns del "$ns" || die "cannot remove namespace $ns"
  done
}

up() {
  if exists "$near" || exists "$far"; then die "$name is already up (run: netns.sh down $name)"; fi
  local err
  err=$(ip netns add "$near" 2>&1) || die "cannot create network namespace $near: $err"
  trap down EXIT # a half-made bed is removed whole
  err=$(ip netns add "$far" 2>&1) || die "cannot create network namespace $far: $err"
  ip -n "$near" link add "$IF" type veth peer name "$IF" netns "$far"
  local ns
  for ns in "$near" "$far"; do
    ip -n "$ns" link set lo up
    # A new namespace copies these from the host's: set what the bed relies on.
    nsysctl "$ns" net.ipv4.conf.all.rp_filter=0
    # A congestion control that fills a slow link's queue, as the loss-based
    # ones most servers run do (the host's may be one that does not; only
    # those the host allows can be chosen here, and reno always is).
    nsysctl "$ns" net.ipv4.tcp_congestion_control=reno
    if [[ -d /proc/sys/net/ipv6 ]]; then nsysctl "$ns" net.ipv6.conf.all.disable_ipv6=0; fi
  done
  nsysctl "$far" net.ipv4.conf.$IF.rp_filter=1
  nsysctl "$near" net.ipv4.conf.$IF.rp_filter=0
  # Removing the old address must leave the new one (same subnet) in place.
  nsysctl "$near" net.ipv4.conf.$IF.promote_secondaries=1
  ip -n "$far" addr add "$far_addr/24" dev "$IF"
  ip -n "$near" addr add "$net.2/24" dev "$IF"
  ip -n "$far" link set "$IF" up
  ip -n "$near" link set "$IF" up
  ip -n "$near" route add default via "$far_addr" dev "$IF" src "$net.2"
  local mac
  mac=$(ip -n "$far" -o link show dev "$IF" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
  ip -n "$near" neigh replace "$far_addr" lladdr "$mac" dev "$IF" nud permanent
  # IPv6 beside: a unique local prefix of the bed's own, no duplicate
  # address detection (the addresses are usable at once).
  ip -n "$far" addr add "$net6::1/64" dev "$IF" nodad
  ip -n "$near" addr add "$net6::2/64" dev "$IF" nodad
  ip -n "$near" -6 route add default via "$net6::1" dev "$IF"
  mac=$(ip -n "$far" -o link show dev "$IF" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
  ip -n "$near" -6 neigh replace "$net6::1" lladdr "$mac" dev "$IF" nud permanent
  trap - EXIT
  printf 'NEAR_NS=%s\nFAR_NS=%s\nNEAR_ADDR=%s\nFAR_ADDR=%s\nNEAR_ADDR6=%s\nFAR_ADDR6=%s\n' \
    "$near" "$far" "$net.2" "$far_addr" "$net6::2" "$net6::1"
}

# rotate6: a new near IPv6 address that new connections use, and the one they
# used until now deprecated (still assigned, still carrying what it carries),
# as temporary addresses rotate.
rotate6() {
  need_up
  local old last=2 a n
  old=$(ip -n "$near" -6 route get "$net6::1" | sed -n 's/.* src \([0-9a-f:]*\).*/\1/p')
  [[ -n $old ]] || die "no IPv6 route from $near to $net6::1"
  for a in $(ip -n "$near" -6 -o addr show dev "$IF" scope global | awk '{split($4, x, "/"); print x[1]}'); do
    n=$((16#${a##*:}))
    if ((n > last)); then last=$n; fi
  done
  local new
  new=$net6::$(printf '%x' $((last + 1)))
  ip -n "$near" addr add "$new/64" dev "$IF" nodad
  ip -n "$near" addr change "$old/64" dev "$IF" preferred_lft 0
  [[ $(ip -n "$near" -6 route get "$net6::1" | sed -n 's/.* src \([0-9a-f:]*\).*/\1/p') == "$new" ]] ||
    die "new connections from $near do not use $new"
  printf 'NEAR_ADDR6=%s\nOLD_NEAR_ADDR6=%s\n' "$new" "$old"
}

cut() {
  need_up
  # Two halves cover every near address and outrank the connected /24.
  local half
  for half in 0 128; do
    ip -n "$far" route replace blackhole "$net.$half/25" proto $CUT_PROTO
  done
}

restore() {
  need_up
  ip -n "$far" route flush type blackhole proto $CUT_PROTO
}

# add_preferred: near gets a new address that new connections use; sets
# `old` (the one they used) and `new`.
add_preferred() {
  local last=2 a
  old=$(near_src)
  [[ -n $old ]] || die "no route from $near to $far_addr"
  # One past the highest: the newest address is never the one removed, so a
  # dead (blackholed) address is never handed out again.
  for a in $(near_addrs); do
    if ((${a##*.} > last)); then last=${a##*.}; fi
  done
  ((last < 254)) || die "no host number left in $net.0/24"
  new=$net.$((last + 1))
  ip -n "$near" addr add "$new/24" dev "$IF"
  ip -n "$near" route replace "$net.0/24" dev "$IF" proto kernel scope link src "$new"
  ip -n "$near" route replace default via "$far_addr" dev "$IF" src "$new"
}

change() {
  local remove_old=0
  case ${1-} in
    --remove-old) remove_old=1 ;;
    '') ;;
    *) usage ;;
  esac
  need_up
  local old new a
  add_preferred
  for a in $(near_addrs); do
    [[ $a != "$new" ]] || continue
    ip -n "$far" route replace blackhole "$a/32"
    if ((remove_old)); then ip -n "$near" addr del "$a/24" dev "$IF"; fi
  done
  [[ $(near_src) == "$new" ]] || die "new connections from $near do not use $new"
  printf 'NEAR_ADDR=%s\nOLD_NEAR_ADDR=%s\n' "$new" "$old"
}

move() {
  need_up
  local old new
  add_preferred
  [[ $(near_src) == "$new" ]] || die "new connections from $near do not use $new"
  printf 'NEAR_ADDR=%s\nOLD_NEAR_ADDR=%s\n' "$new" "$old"
}

noise() {
  need_up
  local count=$1 i
  [[ $count =~ ^[0-9]+$ ]] || usage
  for ((i = 0; i < count; i++)); do
    ip -n "$near" route add blackhole 198.51.100.0/24
    sleep 0.05
    ip -n "$near" route del blackhole 198.51.100.0/24
    sleep 0.05
  done
}

stale() {
  need_up
  command -v nft >/dev/null || die "stale needs nft (Debian package nftables)"
  local epoch=0
  if ip netns exec "$far" nft list table inet $STALE_TABLE >/dev/null 2>&1; then
    epoch=$(ip netns exec "$far" nft list chain inet $STALE_TABLE gate |
      sed -n 's/.*ct mark set \(0x[0-9a-f]*\).*/\1/p')
    [[ -n $epoch ]] || die "cannot read the epoch from $far's table $STALE_TABLE"
  else
    # Before the first rule brings conntrack up in far. Not loose: a packet
    # from the middle of a connection conntrack does not know (made before the
    # table, or whose entry has gone) opens no entry, so it never passes as
    # current. Liberal, and RSTs out of the window not invalid: only the epoch
    # decides. Long timeouts: an entry that expired would drop a live
    # connection as if stale.
    local s
    for s in tcp_loose=0 tcp_be_liberal=1 tcp_ignore_invalid_rst=1 \
      tcp_timeout_fin_wait=432000 tcp_timeout_close_wait=432000 \
      tcp_timeout_last_ack=432000 tcp_timeout_max_retrans=432000 \
      tcp_timeout_unacknowledged=432000; do
      nsysctl "$far" "net.netfilter.nf_conntrack_$s"
    done
  fi
  epoch=$((epoch + 1))
  # One transaction: no packet sees half an epoch. Only a SYN (without ACK)
  # takes the mark: nothing of an open connection sends one, so an old
  # connection never becomes current again, while a new connection that
  # happens to reuse an old one's addresses and ports (conntrack still holds
  # the old entry, and would otherwise hand it the old mark) gets through,
  # meeting what is left of the old one as it would on a real network.
  ip netns exec "$far" nft -f - <<EOF || die "cannot load the stale rules into $far"
add table inet $STALE_TABLE
add chain inet $STALE_TABLE gate
add chain inet $STALE_TABLE in { type filter hook prerouting priority filter; policy accept; }
add chain inet $STALE_TABLE out { type filter hook output priority filter; policy accept; }
flush chain inet $STALE_TABLE in
flush chain inet $STALE_TABLE out
flush chain inet $STALE_TABLE gate
add rule inet $STALE_TABLE in iifname "$IF" meta l4proto tcp jump gate
add rule inet $STALE_TABLE out oifname "$IF" meta l4proto tcp jump gate
add rule inet $STALE_TABLE gate tcp flags & (syn | ack) == syn ct mark set $epoch
add rule inet $STALE_TABLE gate ct mark $epoch accept
add rule inet $STALE_TABLE gate drop
EOF
}

case $cmd in
  up) [[ $# -eq 0 ]] || usage; up ;;
  down) [[ $# -eq 0 ]] || usage; down ;;
  cut) [[ $# -eq 0 ]] || usage; cut ;;
  restore) [[ $# -eq 0 ]] || usage; restore ;;
  stale) [[ $# -eq 0 ]] || usage; stale ;;
  move) [[ $# -eq 0 ]] || usage; move ;;
  noise) [[ $# -eq 1 ]] || usage; noise "$1" ;;
  rotate6) [[ $# -eq 0 ]] || usage; rotate6 ;;
  change) [[ $# -le 1 ]] || usage; change "$@" ;;
  exec)
    [[ $# -ge 2 ]] || usage
    case $1 in near) ns=$near ;; far) ns=$far ;; *) die "exec: side must be near or far, not '$1'" ;; esac
    shift
    exists "$ns" || die "namespace $ns does not exist"
    exec ip netns exec "$ns" "$@"
    ;;
  *) usage ;;
esac
