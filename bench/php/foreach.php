<?php
// foreach ($a as $k => $v) $s += $v + $k over a list of n; ns per element.
$n = (int)$argv[1];
$a = [];
for ($i = 0; $i < $n; $i++) $a[] = $i;
$reps = $n >= 1000000 ? 1 : intdiv(1000000, $n);
$d = 0;
for ($r = 0; $r < $reps; $r++) {
    $t = hrtime(true);
    $s = 0;
    foreach ($a as $k => $v) $s += $v + $k;
    $d += hrtime(true) - $t;
    if ($s !== $n * ($n - 1)) exit(2);
}
echo $d / ($reps * $n), "\n";
