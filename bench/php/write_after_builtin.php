<?php
// $a[$i] = current($a) + $i (a write after a call that received the array) on a list of n: the first min(n, 1000)
// operations on a fresh list, repeated 10^4 / n times below 10^4 entries (the
// list rebuilt untimed), after one untimed warm-up pass (so that the JIT
// compiles the loop before the timed part); ns per operation at size n.
$n = (int)$argv[1];
$k = min($n, 1000);
$reps = $n >= 10000 ? 1 : intdiv(10000, $n);
$d = 0;
for ($r = -1; $r < $reps; $r++) {
    $a = [];
    for ($i = 0; $i < $n; $i++) $a[] = $i;
    $t = hrtime(true);
    for ($i = 0; $i < $k; $i++) $a[$i] = current($a) + $i;
    if ($r >= 0) $d += hrtime(true) - $t;
    if ($a[$k - 1] !== $k - 1) exit(2);
}
echo $d / ($reps * $k), "\n";
