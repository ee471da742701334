<?php
// $b = $a; sort($b) of n pseudo-random ints (the same sequence as the
// runtime's); repeated to 10^6 elements at small sizes; ns per element.
$n = (int)$argv[1];
$a = [];
$x = 42;
for ($i = 0; $i < $n; $i++) { $x = ($x * 1103515245 + 12345) % 2147483648; $a[] = $x; }
$reps = $n >= 1000000 ? 1 : intdiv(1000000, $n);
$d = 0;
for ($r = 0; $r < $reps; $r++) {
    $t = hrtime(true);
    $b = $a;
    sort($b);
    $d += hrtime(true) - $t;
    for ($i = 1; $i < $n; $i++) if ($b[$i - 1] > $b[$i]) exit(2);
}
echo $d / ($reps * $n), "\n";
