<?php
// $a[$i] = $i for 0..n-1, then $s += $a[$i]; repeated to 10^6 elements at
// small sizes; ns per set or get.
$n = (int)$argv[1];
$reps = $n >= 1000000 ? 1 : intdiv(1000000, $n);
$d = 0;
for ($r = 0; $r < $reps; $r++) {
    $t = hrtime(true);
    $a = [];
    for ($i = 0; $i < $n; $i++) $a[$i] = $i;
    $s = 0;
    for ($i = 0; $i < $n; $i++) $s += $a[$i];
    $d += hrtime(true) - $t;
    if ($s !== intdiv($n * ($n - 1), 2)) exit(2);
}
echo $d / ($reps * $n * 2), "\n";
