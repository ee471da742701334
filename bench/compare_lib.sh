# Sourced by the compare_php*.sh scripts once BUILD and the PHP array (php-cli's
# figure per benchmark name) are set.
#
# compare_table PROGRAM WIDTH UNIT PER_SECOND [DIGITS [RATIO]] runs
# $BUILD/bench/PROGRAM and prints each of its benchmarks beside php-cli's
# figure, with the ratio. WIDTH is the name column's width, UNIT the unit in
# the headings ("ns/op", "ms/doc"), PER_SECOND how many UNITs make a second
# (1e9 for ns, 1e3 for ms), DIGITS the decimals (2) and RATIO "php/ours" (the
# default: above 1 means we are faster) or "ours/php".
compare_table() {
  local args=() k
  for k in "${!PHP[@]}"; do args+=("$k=${PHP[$k]}"); done
  "$BUILD/bench/$1" --benchmark_format=csv 2>/dev/null | python3 -c '
import sys, csv
width, unit, per_second, digits, ratio = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
php = dict(a.split("=", 1) for a in sys.argv[6:])
table = [r for r in csv.reader(sys.stdin) if r]
col = table[0].index("items_per_second") if table else 0
print("%-*s %12s %12s %9s" % (width, "benchmark", "ours " + unit, "php " + unit, ratio))
for r in table:
    if not r[0].startswith("BM_"):
        continue
    items = float(r[col]) if len(r) > col and r[col] else 0
    ours = per_second / items if items else float("nan")
    p = float(php.get(r[0].split("/")[0], "nan"))
    q = p / ours if ratio == "php/ours" else ours / p
    print("%-*s %12.*f %12.*f %9.*f" % (width, r[0], digits, ours, digits, p, digits, q))
' "$2" "$3" "$4" "${5:-2}" "${6:-php/ours}" "${args[@]}"
}
