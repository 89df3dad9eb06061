#!/usr/bin/env bash
# Merges each fuzz target's finds of the last libFuzzer run into its kept
# corpus: only the inputs that reach code neither the kept ones nor the
# target's seeds do are added (named by their digest), so the corpus grows
# by what is new.
#
#   scripts/fuzz-corpus.sh <fuzz build's tests/fuzz folder> <kept corpus folder>
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 <fuzz build's tests/fuzz folder> <kept corpus folder>" >&2
  exit 2
fi
build=$1 kept=$2
merged=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for finds in "$build"/*_finds; do
  [ -d "$finds" ] || continue
  name=$(basename "$finds" _finds)
  target=$build/$name
  seeds=$build/${name}_seeds_written
  if [ ! -x "$target" ] || [ ! -d "$seeds" ]; then
    echo "fuzz-corpus: no program $target or seeds $seeds for $finds" >&2
    exit 1
  fi
  # The kept inputs and the seeds are what the finds are measured against;
  # what the merge adds beside them is new.
  base=$work/$name
  mkdir -p "$base" "$kept/$name"
  cp -p "$seeds"/. "$base"/ -r
  cp -p "$kept/$name"/. "$base"/ -r
  ls "$base" | sort >"$work/$name.before"
  "$target" -merge=1 -rss_limit_mb=2048 -timeout=10 "$base" "$finds" >"$work/$name.log" 2>&1 || {
    cat "$work/$name.log" >&2
    echo "fuzz-corpus: the merge of $name failed" >&2
    exit 1
  }
  added=0
  for input in $(ls "$base" | sort | comm -13 "$work/$name.before" -); do
    cp "$base/$input" "$kept/$name/"
    added=$((added + 1))
  done
  rmdir --ignore-fail-on-non-empty "$kept/$name"
  echo "fuzz-corpus: $name: $added new input(s)"
  rm -rf "$base"
  merged=$((merged + 1))
done
if [ "$merged" -eq 0 ]; then
  echo "fuzz-corpus: no finds under $build: run make fuzz first" >&2
  exit 1
fi
