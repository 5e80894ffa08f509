#!/bin/sh
# The shared library's dynamic symbol table must define Velquist and nothing else.
lib="$1"
defined=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
if [ "$defined" = "Velquist" ]; then
  echo "exports: Velquist"
  exit 0
fi
echo "unexpected exports of $lib:" >&2
echo "$defined" >&2
exit 1
