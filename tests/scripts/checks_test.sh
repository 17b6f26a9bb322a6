#!/usr/bin/env bash
# scripts/check-layers and scripts/check-function-length against a scratch copy of src/ and
# scripts/: the clean copy passes both; each planted fault (an include or a link up the folder
# order, in every spelling, and an over-long lambda at namespace scope) makes its check fail.
#   tests/scripts/checks_test.sh [PROJECT_DIR]
set -uo pipefail
ROOT=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT
CLEAN=$SCRATCH/clean
mkdir -p "$CLEAN"
cp -a "$ROOT/src" "$ROOT/scripts" "$CLEAN/"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A fresh copy of the clean tree for one case.
fresh() {
  rm -rf "$SCRATCH/case"
  cp -a "$CLEAN" "$SCRATCH/case"
  T=$SCRATCH/case
}

# expect <pass|fail> <check> <case name>: runs the check on $T.
expect() {
  local want=$1 check=$2 name=$3 out rc
  out=$("$T/scripts/$check" 2>&1)
  rc=$?
  if [ "$want" = pass ] && [ $rc -ne 0 ]; then
    fail "$check should pass: $name"
    echo "$out" | head -5
  elif [ "$want" = fail ] && [ $rc -eq 0 ]; then
    fail "$check should fail: $name"
  elif [ "$want" = fail ] && ! grep -q "$4" <<<"$out"; then
    fail "$check fails for another reason than $name (wanted '$4')"
    echo "$out" | head -5
  fi
}

# --- the clean copy -------------------------------------------------------------------------
T=$CLEAN
expect pass check-layers "the clean copy"
expect pass check-function-length "the clean copy"

# --- includes -------------------------------------------------------------------------------
# src/ws/link.cpp is on the line "engine ws"; node/ lies above it, core/ below. The header
# named exists, so the planted line compiles as written.
up_includes=(
  '#include "node/messages.hpp"'
  '#include <node/messages.hpp>'
  '#include<node/messages.hpp>'
  '#include "../node/messages.hpp"'
  '#include "./../node/messages.hpp"'
  '#include "../ws/../node/messages.hpp"'
  '# include "node/messages.hpp"'
  '  #   include <node/messages.hpp>'
  $'#\tinclude "../node/messages.hpp"'
  '#include "engine/registry.hpp"'  # a folder of the same line
)
for line in "${up_includes[@]}"; do
  fresh
  printf '%s\n' "$line" >>"$T/src/ws/link.cpp"
  expect fail check-layers "src/ws/link.cpp: $line" "src/ws/link.cpp"
done

# The same from a header, and from a file one folder deeper (src/engine/tokenizer/).
fresh
printf '%s\n' '#include "../node/messages.hpp"' >>"$T/src/ws/link.hpp"
expect fail check-layers "a relative include in a header" "src/ws/link.hpp"
tok=$(ls "$CLEAN"/src/engine/tokenizer/*.cpp | head -1)
tok=${tok#"$CLEAN"/}
for line in '#include "../../node/messages.hpp"' '#include <ws/../node/messages.hpp>' \
            '#include "../../model/catalog.hpp"'; do
  fresh
  printf '%s\n' "$line" >>"$T/$tok"
  expect fail check-layers "$tok: $line" "$tok"
done

# What the order allows passes in every spelling.
fresh
printf '%s\n' '#include "../core/state.hpp"' '#include <util/json.hpp>' '#include "./link.hpp"' \
  '#  include "auth/authed.hpp"' '#include <boost/asio.hpp>' '#include <nlohmann/json.hpp>' \
  >>"$T/src/ws/dispatch.cpp"
printf '%s\n' '#include "../ws/link.hpp"' '#include "../engine/registry.hpp"' >>"$T/src/node/messages.hpp"
expect pass check-layers "includes down the order"
# Not an include: a comment, and an include named inside a string.
fresh
printf '%s\n' '// #include "node/messages.hpp"' 'const char* s = "#include <node/messages.hpp>";' >>"$T/src/ws/link.cpp"
expect pass check-layers "an include in a comment or a string"

# A folder without its line.
fresh
mkdir -p "$T/src/extra" && printf '%s\n' 'int x;' >"$T/src/extra/x.cpp"
expect fail check-layers "a folder outside the order" "src/extra/"

# --- links ----------------------------------------------------------------------------------
cm=$T/src/CMakeLists.txt
link_cases=(
  's/^orvanta_module(ws DEPS /orvanta_module(ws DEPS orvanta_node /'
  's/^orvanta_module(ws DEPS \(.*\))$/orvanta_module(ws DEPS \1\n  orvanta_task)/'
  '$a target_link_libraries(orvanta_ws PRIVATE orvanta_node)'
  '$a target_link_libraries(orvanta_ws\n  PUBLIC orvanta_util\n  INTERFACE orvanta_model)'
  '$a TARGET_LINK_LIBRARIES (orvanta_ws PRIVATE $<LINK_ONLY:orvanta_node>)'
  '$a add_dependencies(orvanta_ws orvanta_node)'
  '$a target_link_libraries(orvanta_core_lib PUBLIC orvanta_auth)'
  '$a target_link_libraries(orvanta_util PUBLIC orvanta_core)'
  '$a target_link_libraries(orvanta_ws PRIVATE orvanta_engine)'
)
for edit in "${link_cases[@]}"; do
  fresh
  cm=$T/src/CMakeLists.txt
  sed -i "$edit" "$cm"
  if cmp -s "$cm" "$CLEAN/src/CMakeLists.txt"; then
    fail "the edit '$edit' changed nothing in src/CMakeLists.txt"
    continue
  fi
  expect fail check-layers "src/CMakeLists.txt: $edit" "src/CMakeLists.txt"
done
# A link in a CMakeLists.txt of a folder, to a target that folder defines.
fresh
printf '%s\n' 'target_link_libraries(orvanta_util PUBLIC orvanta_shell_logic)' >>"$T/src/shell/CMakeLists.txt"
expect fail check-layers "src/shell/CMakeLists.txt links shell into util" "src/shell/CMakeLists.txt"
fresh
printf '%s\n' 'orvanta_module(extra DEPS orvanta_util)' >>"$T/src/CMakeLists.txt"
expect fail check-layers "a library outside the order" "extra"
# Links down the order, and a comment that names a link, pass.
fresh
printf '%s\n' 'target_link_libraries(orvanta_model PRIVATE orvanta_ws)  # orvanta_app' \
  '# target_link_libraries(orvanta_ws PRIVATE orvanta_node)' 'add_dependencies(orvanta_app orvanta_util)' \
  >>"$T/src/CMakeLists.txt"
expect pass check-layers "links down the order"

# --- function length ------------------------------------------------------------------------
# A body of `n` lines (the lines of both braces included) in a new file of src/ws/.
plant_body() {
  local head=$1 tail=$2 n=$3 f=$T/src/ws/planted.cpp i
  {
    echo "namespace orvanta::ws {"
    echo "$head"
    for ((i = 0; i < n - 2; ++i)); do echo "  x += $i;"; done
    echo "$tail"
    echo "}  // namespace orvanta::ws"
  } >"$f"
}
long_cases=(
  'const auto f = [](int x) {|};'
  'auto g = [&]() mutable -> int {|};'
  'static const auto h = [] {|};'
  'const int table = [](std::vector<std::pair<int, int>> v) {|}({});'
  'const bool registered = add_route("x", [](const Value& v) {|});'
  'template <class T> auto t = []<typename U>(U u) {|};'
  'int plain(int x) {|}'
  'struct S { std::function<void()> member = [this] {|}; };'
)
for c in "${long_cases[@]}"; do
  head=${c%%|*}
  tail=${c#*|}
  if [[ $head == struct* ]]; then
    # The lambda sits in a class: close the class after it.
    fresh; plant_body "${head#struct S \{ }" "${tail% \};}" 101
    sed -i "2s/^/struct S { /; \$s/^/}; /" "$T/src/ws/planted.cpp"
  else
    fresh; plant_body "$head" "$tail" 101
  fi
  expect fail check-function-length "101 lines: $head" "src/ws/planted.cpp:2"
  fresh; plant_body "$head" "$tail" 100
  expect pass check-function-length "100 lines: $head"
done
# Brace blocks at namespace scope that are not bodies do not count.
fresh
plant_body 'const int values[] = {' '};' 150
expect pass check-function-length "an array's initialiser"

if [ $failures -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "every case held"
