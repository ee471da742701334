#!/usr/bin/env bash
# A fiber switch (one resume and one suspend) in php-cli beside bench_fibers.
# PHP has no threads, so the spawn-and-join row has no reference.
# Usage: bench/compare_php_fibers.sh <build-dir>
set -euo pipefail
BUILD=${1:-build-release}
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
N=200000
declare -A PHP
PHP[BM_FiberSwitch]=$(php -r '$f = new Fiber(function () { while (true) Fiber::suspend(1); }); $f->start();
  $t = hrtime(true); $s = 0; for ($i = 0; $i < '$N'; $i++) $s += $f->resume(); $d = hrtime(true) - $t;
  if ($s != '$N') exit(1); echo $d / '$N', "\n";')
compare_table bench_fibers 24 ns/op 1e9 3
