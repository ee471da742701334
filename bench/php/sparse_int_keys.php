<?php
// $a[$i * 7919] = $i, then $s += $a[$i * 7919]; ns per set or get.
$n = (int)$argv[1];
$reps = $n >= 1000000 ? 1 : intdiv(1000000, $n);
$d = 0;
for ($r = 0; $r < $reps; $r++) {
    $t = hrtime(true);
    $a = [];
    for ($i = 0; $i < $n; $i++) $a[$i * 7919] = $i;
    $s = 0;
    for ($i = 0; $i < $n; $i++) $s += $a[$i * 7919];
    $d += hrtime(true) - $t;
    if ($s !== intdiv($n * ($n - 1), 2)) exit(2);
}
echo $d / ($reps * $n * 2), "\n";
