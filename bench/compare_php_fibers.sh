#!/usr/bin/env bash
# A fiber switch (one resume and one suspend) in php-cli beside bench_fibers.
# PHP has no threads, so the spawn-and-join row has no reference.
# Usage: bench/compare_php_fibers.sh <build-dir>
set -euo pipefail
BUILD=${1:-build-release}
N=200000
PHP_NS=$(php -r '$f = new Fiber(function () { while (true) Fiber::suspend(1); }); $f->start();
  $t = hrtime(true); $s = 0; for ($i = 0; $i < '$N'; $i++) $s += $f->resume(); $d = hrtime(true) - $t;
  if ($s != '$N') exit(1); echo $d / '$N', "\n";')
"$BUILD/bench/bench_fibers" --benchmark_format=csv 2>/dev/null | python3 -c '
import sys, csv
php = float(sys.argv[1])
rows = [r for r in csv.reader(sys.stdin) if r and r[0].startswith("BM_")]
print("%-24s %12s %12s %9s" % ("benchmark", "ours ns/op", "php ns/op", "ours/php"))
for r in rows:
    items = float(r[6]) if len(r) > 6 and r[6] else 0
    ours = 1e9 / items if items else float("nan")
    ref = php if r[0] == "BM_FiberSwitch" else float("nan")
    print(f"{r[0]:24} {ours:12.1f} {ref:12.1f} {ours/ref:9.1f}")
' "$PHP_NS"
