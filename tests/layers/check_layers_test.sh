#!/usr/bin/env bash
# scripts/check-layers on the fixture tree: every kind of fault is named with
# its file, line and include; a tree without faults passes silently; a tree
# without the layer list is an error, not a pass.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check="$here/../../scripts/check-layers"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cp -r "$here/fixture" "$work/tree"

# Same-folder and lower includes, an exception and angle-bracket library
# headers pass; everything else is reported, in file order.
out=$("$check" "$work/tree" 2>"$work/err"); status=$?
expected='core/low/bad.hpp:2: #include "platform/x.hpp": core includes only core/
core/low/bad.hpp:3: #include "app/y.hpp": core includes only core/
core/low/bad.hpp:4: #include <core/top/t.hpp>: low may not include top, a later layer
core/mid/m.cpp:5: #include "core/top/t.hpp": mid may not include top, a later layer
core/mid/m.cpp:6: #include "core/nowhere/x.hpp": core/nowhere/ is not a layer of ZELTO_CORE_LAYERS
core/stray/: a folder that is not a layer of ZELTO_CORE_LAYERS'
[[ $status -eq 1 ]] || fail "faulty tree: exit $status, expected 1"
[[ "$out" == "$expected" ]] || fail "faulty tree: got
$out"
grep -qx 'check-layers: 6 faults against the layer order of core/ (ZELTO_CORE_LAYERS in core/CMakeLists.txt)' "$work/err" ||
  fail "faulty tree: summary $(cat "$work/err")"

# The faults taken out: silent and 0.
rm -r "$work/tree/core/low/bad.hpp" "$work/tree/core/stray"
sed -i '/core\/top\/t.hpp\|core\/nowhere/d' "$work/tree/core/mid/m.cpp"
out=$("$check" "$work/tree" 2>&1); status=$?
[[ $status -eq 0 && -z "$out" ]] || fail "clean tree: exit $status, output
$out"

# A later layer that is listed earlier fails again: the order is the list's.
sed -i 's/  mid top)/  top mid)/' "$work/tree/core/CMakeLists.txt"
out=$("$check" "$work/tree" 2>/dev/null); status=$?
[[ $status -eq 1 && "$out" == 'core/top/t.hpp:2: #include "core/mid/m.hpp": top may not include mid, a later layer' ]] ||
  fail "reordered list: exit $status, output
$out"

# Without the list nothing can be checked: an error.
sed -i 's/set(ZELTO_CORE_LAYERS$/set(ZELTO_CORE_FOLDERS/' "$work/tree/core/CMakeLists.txt"
out=$("$check" "$work/tree" 2>&1); status=$?
[[ $status -eq 2 && "$out" == *"no ZELTO_CORE_LAYERS list"* ]] || fail "no list: exit $status, output
$out"

if ((failures)); then exit 1; fi
echo "check-layers: all cases pass"
