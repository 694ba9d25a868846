#!/bin/sh
# Runs each stage of `make test` with MAKE in order, stopping at the first that fails: one
# verdict line per stage, then a last line that says all passed or which stage failed.
# Usage: test-stages.sh MAKE STAGE...
make=$1
shift
total=$#
passed=0
for stage in "$@"; do
  started=$(date +%s)
  if "$make" "$stage"; then
    passed=$((passed + 1))
    echo "make test: $stage passed ($(($(date +%s) - started)) s)"
  else
    echo "make test: $stage FAILED ($(($(date +%s) - started)) s)"
    echo "make test: FAILED at $stage, after $passed of $total stages passed"
    exit 1
  fi
done
echo "make test: all $total stages passed ($*)"
