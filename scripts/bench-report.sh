#!/usr/bin/env bash
# Runs the benchmarks named on the command line from the release tree and
# writes what they printed to docs/performance.md, with the date and the
# machine, so that the figures in the repository are always a whole run's.
# Usage: scripts/bench-report.sh BUILD_DIR BENCH...   (TEST_WRAP may name a
# command each benchmark runs through, as for the tests; REPORT another file
# to write.)
set -uo pipefail
cd "$(dirname "$0")/.."
build=$1
shift
out=${REPORT:-docs/performance.md}
mkdir -p "$(dirname "$out")"
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

status=0
for b in "$@"; do
  echo "== $b"
  # The benchmark's own output goes to the terminal as it comes.
  ${TEST_WRAP:-} "$build/bench/$b" 2>&1 | tee "$logs/$b.log"
  rc=${PIPESTATUS[0]}
  [ "$rc" -eq 0 ] || { status=1; echo "(failed: exit $rc)" >>"$logs/$b.log"; }
done

cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
mem=$(awk '/^MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)
begin='<!-- written by make bench: begin -->'
end='<!-- written by make bench: end -->'
{
  echo "$begin"
  echo "## The last run"
  echo
  echo "\`make bench\` (the \`release\` preset) on $(date -u '+%Y-%m-%d %H:%M UTC'):"
  echo "$(nproc) cores ($cpu), $mem, $(uname -sr); other work may have shared the machine."
  echo "Each benchmark measures ours against a baseline in the same run; a figure means"
  echo "nothing beside one from another run."
  echo
  echo "| benchmark | line |"
  echo "|---|---|"
  for b in "$@"; do
    grep -i 'ratio\|×' "$logs/$b.log" | sed 's/|/\\|/g; s/^ *//' |
      while IFS= read -r line; do echo "| \`$b\` | $line |"; done
  done
  echo
  echo "### Everything each benchmark printed"
  for b in "$@"; do
    echo
    echo "#### $b"
    echo
    echo '```'
    cat "$logs/$b.log"
    echo '```'
  done
  echo "$end"
} >"$logs/generated.md"

# The file's own words around the generated part stay as they are.
if [ -f "$out" ] && grep -qF "$begin" "$out" && grep -qF "$end" "$out"; then
  awk -v begin="$begin" -v end="$end" -v gen="$logs/generated.md" '
    $0 == begin { while ((getline line < gen) > 0) print line; skip = 1; next }
    $0 == end { skip = 0; next }
    !skip' "$out" >"$logs/merged.md"
  cp "$logs/merged.md" "$out"
else
  { echo "# Performance"; echo; cat "$logs/generated.md"; } >"$out"
fi
echo "wrote $out"
exit $status
