#!/bin/sh
# Fails when a library exports a defined symbol other than the quorl_ functions.
status=0
for lib in "$@"; do
  extra=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^quorl_')
  if [ -n "$extra" ]; then
    echo "$lib exports more than quorl_*:"
    echo "$extra" | head -20
    status=1
  fi
  count=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -c '^quorl_')
  if [ "$count" -ne 8 ]; then
    echo "$lib exports $count quorl_ functions, not 8"
    status=1
  fi
done
exit $status
