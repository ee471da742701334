<?php
// $s += first($a); $a[$i] = $i + 1; (a write right after the array was passed
// by value to a script function that has returned) on a list of n: the first
// min(n, 1000) operations on a fresh list, repeated 10^4 / n times below 10^4
// entries (the list rebuilt untimed), after one untimed warm-up pass; ns per
// operation at size n.
function first($x) { return $x[0]; }
$n = (int)$argv[1];
$k = min($n, 1000);
$reps = $n >= 10000 ? 1 : intdiv(10000, $n);
$d = 0;
for ($r = -1; $r < $reps; $r++) {
    $a = [];
    for ($i = 0; $i < $n; $i++) $a[] = $i;
    $s = 0;
    $t = hrtime(true);
    for ($i = 0; $i < $k; $i++) {
        $s += first($a);
        $a[$i] = $i + 1;
    }
    if ($r >= 0) $d += hrtime(true) - $t;
    if ($s !== $k - 1 || $a[$k - 1] !== $k) exit(2);
}
echo $d / ($reps * $k), "\n";
