#!/usr/bin/env bash
# Runs the libFuzzer targets for as long as asked and prints, per target and
# in total, the executions, the coverage (libFuzzer's cov: and ft: figures)
# and the findings.
#
#   scripts/fuzz.sh [SECONDS]          each target SECONDS long (default 60)
#   scripts/fuzz.sh --runs N           each target N executions
# Options:
#   --targets LIST   comma-separated, of package,cmdline,lzma,describe,build (default all)
#   --parallel N     targets run at the same time (default 2)
#   --no-build       use build/fuzz as it is
#
# Each target keeps its corpus in build/fuzz/work/TARGET/corpus across runs
# (the seeds of build/fuzz/corpus-TARGET are read as well), its log in
# build/fuzz/work/TARGET/run-TIME.log and a reproducer of each finding in
# build/fuzz/work/TARGET/artifacts. The exit status is 1 when any target had
# a finding.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out="$root/build/fuzz"
seconds=60
runs=""
targets="package,cmdline,lzma,describe,build"
parallel=2
build=1

while (($#)); do
    case "$1" in
        --runs) runs="$2"; shift 2 ;;
        --targets) targets="$2"; shift 2 ;;
        --parallel) parallel="$2"; shift 2 ;;
        --no-build) build=0; shift ;;
        -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        [0-9]*) seconds="$1"; shift ;;
        *) echo "fuzz.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

if ((build)); then
    "$root/scripts/fuzz-build.sh" || exit 2
fi

# Short allocation stacks: most of the time of a run goes into the
# simulated Windows' own small allocations.
export ASAN_OPTIONS="${ASAN_OPTIONS:-malloc_context_size=8}"

stamp=$(date +%Y%m%d-%H%M%S)-$$
limit=(-max_total_time="$seconds")
[[ -n "$runs" ]] && limit=(-runs="$runs")

run_target() {
    local t="$1" work="$out/work/$1"
    mkdir -p "$work/corpus" "$work/artifacts"
    local options=()
    while IFS= read -r line; do
        options+=("${line//@DIR@/$root/tests/fuzz}")
    done < <(grep '^-' "$root/tests/fuzz/$t.options")
    ls "$work/artifacts" > "$work/run-$stamp.before"
    # The default memory limit first: a target's own, in its options, wins.
    "$out/tests/fuzz/fuzz_$t" -rss_limit_mb=2048 "${options[@]}" "${limit[@]}" \
        -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
        "$work/corpus" "$out/corpus-$t" > "$work/run-$stamp.log" 2>&1
    echo $? > "$work/run-$stamp.status"
}

IFS=, read -r -a list <<< "$targets"
for t in "${list[@]}"; do
    [[ -x "$out/tests/fuzz/fuzz_$t" ]] || { echo "fuzz.sh: no target $t" >&2; exit 2; }
done

printf 'fuzz.sh: %s, %s at a time\n' \
    "$([[ -n "$runs" ]] && echo "$runs executions" || echo "$seconds s") per target" "$parallel"
active=0
for t in "${list[@]}"; do
    run_target "$t" &
    active=$((active + 1))
    if ((active >= parallel)); then
        wait -n
        active=$((active - 1))
    fi
done
wait

total_execs=0
total_findings=0
printf '%-8s %14s %8s %8s %8s %9s  %s\n' target executions exec/s cov ft corpus findings
for t in "${list[@]}"; do
    work="$out/work/$t"
    log="$work/run-$stamp.log"
    execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -n 1 | awk '{print $2}')
    secs=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" | tail -n 1 | awk '{print $5}')
    line=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<< "$line")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<< "$line")
    corpus=$(find "$work/corpus" -type f | wc -l)
    new=$(ls "$work/artifacts" | grep -vxF -f "$work/run-$stamp.before" | wc -l)
    status=$(cat "$work/run-$stamp.status")
    if [[ -z "$execs" ]]; then
        # A finding ends libFuzzer before its final statistics.
        execs=$(grep -oE '^#[0-9]+' "$log" | tail -n 1 | tr -d '#')
    fi
    findings=$new
    ((status != 0 && findings == 0)) && findings=1
    rate=""
    [[ -n "$secs" && "$secs" -gt 0 ]] && rate=$((${execs:-0} / secs))
    printf '%-8s %14s %8s %8s %8s %9s  %s\n' "$t" "${execs:-0}" "${rate:--}" "${cov:--}" \
        "${ft:--}" "$corpus" "$findings"
    total_execs=$((total_execs + ${execs:-0}))
    total_findings=$((total_findings + findings))
    if ((findings)); then
        grep -E 'FINDING|ERROR: (AddressSanitizer|libFuzzer|UndefinedBehavior)|runtime error' "$log" |
            head -n 3 | sed 's/^/    /'
        ls "$work/artifacts" | grep -vxF -f "$work/run-$stamp.before" | sed "s|^|    $work/artifacts/|"
    fi
done
printf '%-8s %14s %8s %8s %8s %9s  %s\n' total "$total_execs" "" "" "" "" "$total_findings"

# The running totals over every run of this script, for the figures.
totals="$out/work/totals"
prev_execs=0
prev_findings=0
[[ -f "$totals" ]] && read -r prev_execs prev_findings < "$totals"
echo "$((prev_execs + total_execs)) $((prev_findings + total_findings))" > "$totals"
printf 'all runs so far: %s executions, %s findings\n' "$((prev_execs + total_execs))" \
    "$((prev_findings + total_findings))"
((total_findings == 0))
