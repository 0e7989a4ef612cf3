#!/usr/bin/env bash
# A fuzzing campaign over the four targets, then the firmware's coverage by
# what it found:
#
#   tests/fuzz/campaign.sh [-t SECONDS] [-j JOBS] [-o DIR] [-c | -a] [TARGET[=SECONDS]...]
#
# Builds the sanitized targets (build/fuzz) and the same targets for
# llvm-cov (build/fuzz-cov); fuzzes each TARGET (default: frames console
# switch store) for its SECONDS or -t's (default 3600) with JOBS
# processes (default: the processors), in libFuzzer's fork mode, so that a
# finding is kept and the run goes on; each corpus grows in
# DIR/corpus/TARGET from the committed one in tests/fuzz/corpus/TARGET.
# Then every corpus runs once more through the coverage build, and DIR
# holds:
#
#   summary.txt    inputs run, exec/s and findings per target, coverage
#   coverage.txt   per firmware folder: functions, lines, branches, and
#                  the functions never reached
#   findings/      the inputs of findings (TARGET-crash-*, -timeout-*, -oom-*,
#                  -leak-*; -slow-unit-* are only slow): each replays alone,
#                  build/fuzz/tests/fuzz/fuzz_TARGET FILE
#   logs/          libFuzzer's output per target
#
# With -c, no fuzzing: the coverage of the corpora DIR holds already.
# With -a, a further round of the campaign in DIR: the TARGETs fuzz on from
# their corpora there, their lines join those of the rounds before in
# summary.txt (the total counts every round), and the coverage is that of
# every corpus in DIR.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

seconds=3600
jobs=$(nproc)
out=build/fuzz/campaign
fuzzing=true
again=false
while getopts "t:j:o:ca" opt; do
    case $opt in
        t) seconds=$OPTARG ;;
        j) jobs=$OPTARG ;;
        o) out=$OPTARG ;;
        c) fuzzing=false ;;
        a) again=true ;;
        *) echo "usage: $0 [-t SECONDS] [-j JOBS] [-o DIR] [-c | -a] [TARGET[=SECONDS]...]" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] || set -- frames console switch store
targets=()
declare -A time
for arg in "$@"; do
    t=${arg%%=*}
    targets+=("$t")
    time[$t]=$seconds
    [ "$arg" = "$t" ] || time[$t]=${arg#*=}
done
# The corpora whose coverage is measured: with -a, those of the rounds
# before as well.
covered=("${targets[@]}")
if $again && [ -d "$out/corpus" ]; then
    for t in $(ls "$out/corpus"); do
        [[ " ${covered[*]} " == *" $t "* ]] || covered+=("$t")
    done
fi

clang_build() {
    cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_C_COMPILER=clang -DVELMOR_FUZZ=ON "${@:2}" >/dev/null
    cmake --build "$1" -j"$(nproc)" --target "${covered[@]/#/fuzz_}" >/dev/null
}
clang_build build/fuzz
clang_build build/fuzz-cov -DVELMOR_FUZZ_COVERAGE=ON

mkdir -p "$out"/corpus "$out"/findings "$out"/logs "$out"/profiles
out=$(cd "$out" && pwd)
summary=$out/summary.txt
if $fuzzing && ! $again; then
    : >"$summary"
else
    sed -i -e '/^$/,$d' -e '/^total /d' "$summary"  # the fuzzing's lines stay, the coverage is new
fi
for t in "${targets[@]}"; do
    $fuzzing || break
    mkdir -p "$out/corpus/$t"
    log=$out/logs/$t.log
    round=1
    while $again && [ -e "$log" ]; do  # a further round keeps the logs of those before
        round=$((round + 1))
        log=$out/logs/$t-round$round.log
    done
    echo "fuzz_$t: ${time[$t]} s, $jobs jobs" >&2
    # Fork mode prints, every few seconds, the inputs run by all jobs so far.
    build/fuzz/tests/fuzz/fuzz_"$t" -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
        -max_total_time="${time[$t]}" -timeout=60 -max_len=4096 -artifact_prefix="$out/findings/$t-" \
        "$out/corpus/$t" "tests/fuzz/corpus/$t" >"$log" 2>&1 || true
    last=$(grep -E '^#[0-9]+: cov:' "$log" | tail -1)
    runs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
    took=$(sed -E 's/.* time: ([0-9]+)s.*/\1/' <<<"$last")
    # (slow-unit-* files are inputs libFuzzer found slow, not findings)
    findings=$(find "$out/findings" \( -name "$t-crash-*" -o -name "$t-timeout-*" -o -name "$t-oom-*" \
        -o -name "$t-leak-*" \) | wc -l)
    printf '%-8s %12s inputs in %6s s: %7s exec/s (%s jobs), %s findings, corpus %s inputs\n' \
        "$t" "${runs:-0}" "${took:-0}" "$(( ${runs:-0} / (${took:-1} > 0 ? ${took:-1} : 1) ))" "$jobs" \
        "$findings" "$(ls "$out/corpus/$t" | wc -l)" | tee -a "$summary" >&2
done

awk '$3 == "inputs" && $1 != "total" { n += $2 } END { printf "total    %12d inputs\n", n }' "$summary" |
    tee -a "$summary" >&2

# Coverage: each corpus (and the committed one) once more through the
# coverage build, which counts llvm-cov's regions and the fuzzer's own
# edges, without the sanitizers' checks (their never-taken error branches
# would count as edges).
objects=()
edgeLogs=()
for t in "${covered[@]}"; do
    rm -f "$out/profiles/$t"-*.profraw
    log=$out/logs/$t-coverage.log
    LLVM_PROFILE_FILE="$out/profiles/$t-%p.profraw" build/fuzz-cov/tests/fuzz/fuzz_"$t" -runs=0 \
        -print_coverage=1 -timeout=60 "$out/corpus/$t" "tests/fuzz/corpus/$t" >"$log" 2>&1 ||
        echo "campaign: an input of $t fails in the coverage build: see logs/$t-coverage.log" >&2
    objects+=(-object "build/fuzz-cov/tests/fuzz/fuzz_$t")
    edgeLogs+=("$t=$log")
done
llvm-profdata merge -sparse -o "$out/profiles/merged.profdata" "$out"/profiles/*.profraw
llvm-cov export -format=text -instr-profile="$out/profiles/merged.profdata" "${objects[@]:1}" \
    >"$out/profiles/coverage.json"
/usr/bin/python3 tests/fuzz/coverage.py "$out/profiles/coverage.json" "$root" >"$out/coverage.txt"
echo >>"$out/coverage.txt"
/usr/bin/python3 tests/fuzz/coverage.py --edges "$root" "${edgeLogs[@]}" >>"$out/coverage.txt"
echo >>"$summary"
cat "$out/coverage.txt" >>"$summary"
cat "$summary"
