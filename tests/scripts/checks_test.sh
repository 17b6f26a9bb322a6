#!/usr/bin/env bash
# scripts/check-layers and scripts/check-function-length against a scratch copy of the tree: the
# clean copy passes both; each planted fault (an include or a link up the folder order, in every
# form, and an over-long lambda at namespace scope) makes its check fail.
#   tests/scripts/checks_test.sh [PROJECT_DIR]
set -uo pipefail
ROOT=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT
CLEAN=$SCRATCH/clean
mkdir -p "$CLEAN"
cp -a "$ROOT/CMakeLists.txt" "$ROOT/cmake" "$ROOT/src" "$ROOT/tests" "$ROOT/fuzz" "$ROOT/bench" \
  "$ROOT/scripts" "$ROOT/packaging" "$ROOT/LICENSE" "$CLEAN/"
# The layer check reads the graphs of a configured build folder: one for every copy (each copy
# lies at the same path), configured once; the check configures it again for what it reads.
BUILD=$SCRATCH/build

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A fresh copy of the clean tree for one case.
fresh() {
  rm -rf "$SCRATCH/case"
  cp -a "$CLEAN" "$SCRATCH/case"
  T=$SCRATCH/case
}

# expect <pass|fail> <check> <case name> [<text>]: runs the check on $T (check-layers on $BUILD).
expect() {
  local want=$1 check=$2 name=$3 out rc args=()
  [ "$check" = check-layers ] && args=("$BUILD")
  out=$("$T/scripts/$check" "${args[@]}" 2>&1)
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

# --- the folder order -------------------------------------------------------------------------
fresh
if ! cmake -S "$T" -B "$BUILD" -G Ninja -DORVANTA_BUILD_PAGE=OFF -DORVANTA_BUILD_BENCH=OFF \
     -DORVANTA_BUILD_SHELL=ON >"$SCRATCH/configure.log" 2>&1; then
  tail -20 "$SCRATCH/configure.log"
  echo "FAIL: the scratch copy does not configure"
  exit 1
fi
expect pass check-layers "the clean copy"

# plant <file below $T> <line>...: appends the lines to the file (made if missing).
plant() {
  local f=$T/$1
  shift
  mkdir -p "$(dirname "$f")"
  printf '%s\n' "$@" >>"$f"
}

# expect_layers <case> <text>...: check-layers fails on $T and names each text (fixed strings).
expect_layers() {
  local name=$1 out p
  shift
  if out=$("$T/scripts/check-layers" "$BUILD" 2>&1); then
    fail "check-layers should fail: $name"
    return
  fi
  for p in "$@"; do
    grep -qF -- "$p" <<<"$out" || fail "check-layers does not name '$p' ($name)"
  done
}

# What the order allows passes, in every spelling: down the order, in a comment or a string,
# and the tests' exceptions.
fresh
plant src/ws/planted_down.cpp '#include "../core/state.hpp"' '#include <util/json.hpp>' '#include "./link.hpp"' \
  '#  include "auth/authed.hpp"' '#include <boost/asio.hpp>' '#include <nlohmann/json.hpp>' \
  '#define DOWN_HEADER "util/json.hpp"' '#include DOWN_HEADER'
plant src/node/messages.hpp '#include "../ws/link.hpp"' '#include "../engine/registry.hpp"'
plant src/ws/planted_text.cpp '// #include "node/messages.hpp"' 'const char* s = "#include <node/messages.hpp>";'
plant tests/ws/planted_test.cpp '#include "app/wiring.hpp"'
plant tests/inference/planted_test.cpp '#include "gpu/detect.hpp"'
plant src/CMakeLists.txt 'target_link_libraries(orvanta_model PRIVATE orvanta_ws)  # orvanta_app' \
  '# target_link_libraries(orvanta_ws PRIVATE orvanta_node)' 'add_dependencies(orvanta_app orvanta_util)'
expect pass check-layers "what the order allows"

# Faults, each named on its own by the one run of the check below.
# Includes up the order, each in a file of its own. src/ws/ is on the line "engine ws"; node/ and
# model/ lie above it. The headers named exist, so each planted file preprocesses as written.
fresh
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
  $'#define UP_HEADER "node/messages.hpp"\n#include UP_HEADER'  # through a macro
  $'#include \\\n  "node/messages.hpp"'  # a continued directive
  '#include /* the platform messages */ "node/messages.hpp"'  # a comment inside it
  '#include "planted.inc"'  # through an .inc file of the folder (planted below)
  # through a macro of a system header (the short run without the system's headers cannot
  # read it: the full run does)
  $'#include <boost/preprocessor/stringize.hpp>\n#include BOOST_PP_STRINGIZE(node/messages.hpp)'
)
named=()
for i in "${!up_includes[@]}"; do
  plant "src/ws/planted_$i.cpp" "${up_includes[$i]}"
  named+=("src/ws/planted_$i.cpp: orvanta_ws (ws) includes src/")
done
plant src/ws/planted.inc '#include "../node/messages.hpp"'
named+=("src/ws/planted_13.cpp: orvanta_ws (ws) includes src/node/messages.hpp through src/ws/planted.inc")
# From a header the folder's files include (named as what each of them includes through it), and
# from a file one folder deeper.
plant src/ws/link.hpp '#include "../node/messages.hpp"'
named+=("src/ws/link.cpp: orvanta_ws (ws) includes src/node/messages.hpp through src/ws/link.hpp")
deeper=('#include "../../node/messages.hpp"' '#include <ws/../node/messages.hpp>' '#include "../../model/catalog.hpp"')
for i in "${!deeper[@]}"; do
  plant "src/engine/tokenizer/planted_$i.cpp" "${deeper[$i]}"
  named+=("src/engine/tokenizer/planted_$i.cpp: orvanta_engine (engine) includes src/")
done
# A header (and the .ipp it includes) that only a higher folder includes: each is held to its own
# folder all the same.
plant src/gpu/planted.hpp '#include "planted.ipp"'
plant src/gpu/planted.ipp '#include "engine/registry.hpp"'
plant src/model/planted_user.cpp '#include "gpu/planted.hpp"'
named+=("src/gpu/planted.ipp: a header of src/gpu/ includes src/engine/registry.hpp"
        "src/gpu/planted.hpp: a header of src/gpu/ includes src/engine/registry.hpp")
# Tests including above their folder: util's tests, and inference's beyond gpu/, the one folder
# their exception adds.
plant tests/util/planted_test.cpp '#include "core/state.hpp"'
plant tests/inference/planted_test.cpp '#include "engine/registry.hpp"'
named+=("test_util (the tests of util) includes src/core/state.hpp through tests/util/planted_test.cpp"
        "test_inference (the tests of inference) includes src/engine/registry.hpp through tests/inference/planted_test.cpp, which is not below inference or gpu")
# A folder without its line.
plant src/extra/x.cpp 'int x;'
named+=("src/extra/: the folder has no place in the order")

# Links and sources up the order, each on a pair of its own: the libraries' list, a link in any
# spelling, through a variable or a property, an INTERFACE link, a build-order dependency, a
# test program's link, another folder's file compiled in, a library outside the order.
cm=$T/src/CMakeLists.txt
sed -i -e 's/^orvanta_module(ws DEPS /orvanta_module(ws DEPS orvanta_node /' \
  -e 's/^orvanta_module(ws DEPS \(.*\))$/orvanta_module(ws DEPS \1\n  orvanta_task)/' "$cm"
earnings_cpp=$(cd "$T" && ls src/earnings/*.cpp | head -1)
plant src/CMakeLists.txt \
  'target_link_libraries(orvanta_engine PRIVATE orvanta_node)' \
  'target_link_libraries(orvanta_ws' '  PUBLIC orvanta_util' '  INTERFACE orvanta_model)' \
  'TARGET_LINK_LIBRARIES (orvanta_auth PRIVATE $<LINK_ONLY:orvanta_earnings>)' \
  'target_link_libraries(orvanta_core_lib PUBLIC orvanta_auth)' \
  'target_link_libraries(orvanta_util PUBLIC orvanta_core)' \
  'target_link_libraries(orvanta_ws PRIVATE orvanta_engine)' \
  'set(upper orvanta_feedback)' 'target_link_libraries(orvanta_gpu PUBLIC ${upper})' \
  'set_property(TARGET orvanta_inference APPEND PROPERTY LINK_LIBRARIES orvanta_engine_pkg)' \
  'set_property(TARGET orvanta_earnings APPEND PROPERTY INTERFACE_LINK_LIBRARIES orvanta_feedback)' \
  "target_sources(orvanta_core_lib PRIVATE \${PROJECT_SOURCE_DIR}/$earnings_cpp)" \
  'orvanta_module(extra DEPS orvanta_util)' \
  'target_link_libraries(orvanta_options INTERFACE orvanta_feedback)'
plant src/shell/CMakeLists.txt 'target_link_libraries(orvanta_util PUBLIC orvanta_shell_logic)'
# A build-order dependency creates no cycle only where nothing depends back: a test program, and
# the fakes' part of util (the libraries of src/ link none of the fakes).
plant tests/CMakeLists.txt 'target_link_libraries(test_inference PRIVATE orvanta_engine)' \
  'add_dependencies(test_util orvanta_core_lib)' 'add_dependencies(orvanta_fakes_util orvanta_gpu)'
expect_layers "includes and links up the order" "${named[@]}" \
  "orvanta_ws (ws) depends on orvanta_node (node)" \
  "orvanta_ws (ws) depends on orvanta_task (task)" \
  "orvanta_engine (engine) depends on orvanta_node (node)" \
  "orvanta_ws (ws) depends on orvanta_model (model)" \
  "orvanta_auth (auth) depends on orvanta_earnings (earnings)" \
  "orvanta_core_lib (core) depends on orvanta_auth (auth)" \
  "orvanta_util (util) depends on orvanta_core (app)" \
  "orvanta_ws (ws) depends on orvanta_engine (engine)" \
  "orvanta_gpu (gpu) depends on orvanta_feedback (feedback)" \
  "orvanta_inference (inference) depends on orvanta_engine_pkg (engine_pkg)" \
  "orvanta_earnings (earnings) depends on orvanta_feedback (feedback)" \
  "orvanta_util (util) depends on orvanta_feedback (feedback) through orvanta_options" \
  "orvanta_core_lib (core) compiles $earnings_cpp, a file of another folder" \
  "orvanta_extra, a target of src/, has no place in the order" \
  "orvanta_util (util) depends on orvanta_shell_logic (shell)" \
  "test_inference (the tests of inference) depends on orvanta_engine (engine)" \
  "test_util (the tests of util) depends on orvanta_core_lib (core)" \
  "orvanta_fakes_util (util) depends on orvanta_gpu (gpu)"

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
