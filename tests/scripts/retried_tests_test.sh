#!/usr/bin/env bash
# The scripts' report of the tests that passed only on their retry
# (scripts/lib/common.sh): a real ctest run with --repeat until-pass:2 over a
# test that fails once, one that always passes, one that always fails and one
# whose output holds the log's own result lines.
set -euo pipefail
source "$(cd "$(dirname "$0")" && pwd)/../../scripts/lib/common.sh"

fail() { echo "FAIL: $*" >&2; exit 1; }
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/src"
cat >"$dir/src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(retries NONE)
enable_testing()
add_test(NAME fails.once COMMAND sh -c "if [ -e \"$0/mark\" ]; then exit 0; fi; touch \"$0/mark\"; exit 1" "${CMAKE_BINARY_DIR}")
add_test(NAME passes COMMAND true)
add_test(NAME fails.always COMMAND false)
add_test(NAME says.failed COMMAND sh -c "echo 'Test Failed.'; echo '1/4 Test: passes'")
CMAKE
cmake -S "$dir/src" -B "$dir/build" >/dev/null
(cd "$dir/build" && ctest -j2 --repeat until-pass:2 >"$dir/ctest.out" 2>&1) && fail "the run passed with a test that always fails"
got="$(tests_passed_on_retry "$dir/build")"
[ "$got" = "fails.once" ] || fail "reported '$got', not only fails.once; ctest said: $(cat "$dir/ctest.out")"
echo "ok   the test that passed on its retry alone is named"

[ -z "$(tests_passed_on_retry "$dir/nothing-run-here")" ] || fail "a tree without a run reported something"
echo "ok   a tree without a run names nothing"
