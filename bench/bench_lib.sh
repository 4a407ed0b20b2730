# Shared by the shell benchmarks (sourced): timing, medians with their range, ratios taken within
# each repetition, and targets printed with whether they are met.

now() { date +%s.%N; }

# Seconds since a time from `now`.
since() { awk -v a="$1" -v b="$(now)" 'BEGIN {print b - a}'; }

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

# "median (lowest-highest)" of the values, each number in the printf format FMT.
#   spread FMT VALUE...
spread() {
  local fmt=$1
  shift
  printf '%s\n' "$@" | sort -g | awk -v f="$fmt" '{a[NR]=$1} END {
    m = (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2
    printf(f " (" f "-" f ")", m, a[1], a[NR]) }'
}

# The ratios a[i]/b[i] of two blank-separated lists of the same repetitions, one per line: a ratio
# of two runs made side by side shares their moment's load.
#   ratios "A..." "B..."
ratios() { awk -v a="$1" -v b="$2" 'BEGIN {n = split(a, x, " "); split(b, y, " "); for (i = 1; i <= n; i++) print x[i] / y[i]}'; }

# One line: LABEL, the median and range of VALUES, and whether the median meets the target.
#   target LABEL "<=" LIMIT VALUE...      (or ">=")
target() {
  local label=$1 op=$2 limit=$3
  shift 3
  local m verdict
  m=$(median "$@")
  verdict=$(awk -v m="$m" -v op="$op" -v l="$limit" 'BEGIN {ok = (op == "<=") ? m <= l : m >= l; print ok ? "met" : "NOT met"}')
  printf '%-44s %-28s target %s %s: %s\n' "$label" "$(spread %.2f "$@")" "$op" "$limit" "$verdict"
}
