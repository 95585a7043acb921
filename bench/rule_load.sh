#!/usr/bin/env bash
# Compares applying port-forward rules in batches against one iptables process per rule, in two
# scratch network namespaces, and checks that both leave the same nat table.
#   bench/rule_load.sh [rules=10000] [churn=1000] [build dir=build]
set -euo pipefail
rules=${1:-10000}
churn=${2:-1000}
build=${3:-build}
bin="$build/rule_load_bench"
[ -x "$bin" ] || { echo "build $bin first (ninja -C $build rule_load_bench)" >&2; exit 1; }
tag="fgrb$$"
out=$(mktemp -d)
cleanup() { ip netns del "${tag}b" 2>/dev/null || true; ip netns del "${tag}s" 2>/dev/null || true; rm -rf "$out"; }
trap cleanup EXIT
for mode in batch single; do
  ns="${tag}${mode:0:1}"
  ip netns add "$ns"
  ip netns exec "$ns" "$bin" "$mode" "$rules" "$churn" | tee "$out/$mode.time"
  ip netns exec "$ns" iptables-save -t nat | grep '^-A' > "$out/$mode.rules"
done
if cmp -s "$out/batch.rules" "$out/single.rules"; then
  echo "nat tables identical ($(wc -l < "$out/batch.rules") rules)"
else
  echo "nat tables DIFFER" >&2
  diff "$out/batch.rules" "$out/single.rules" | head >&2
  exit 1
fi
