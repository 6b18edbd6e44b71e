# Helpers shared by the benchmark scripts (sourced).

# wait_line FILE PREFIX: waits for a line starting with PREFIX in FILE and
# prints the rest of it.
wait_line() {
  for _ in $(seq 200); do
    if line=$(grep -m1 "^$2" "$1" 2>/dev/null); then echo "${line#"$2"}"; return 0; fi
    sleep 0.05
  done
  echo "bench: timed out waiting for '$2' in $1" >&2
  return 1
}

# A loopback port that nothing listens on right now.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 10000))
    if ! ss -Hltn "sport = :$p" | grep -q .; then echo "$p"; return; fi
  done
}

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
