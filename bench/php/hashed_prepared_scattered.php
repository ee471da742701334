<?php
// hashed_prepared with the keys $i . "key", which php's string hash
// scatters as the runtime's keyed hash does (see
// hashed_built_scattered.php); ns per set or get.
$n = (int)$argv[1];
$keys = [];
for ($i = 0; $i < $n; $i++) $keys[] = $i . "key";
$reps = $n >= 1000000 ? 1 : intdiv(1000000, $n);
$d = 0;
for ($r = 0; $r < $reps; $r++) {
    $t = hrtime(true);
    $a = [];
    for ($i = 0; $i < $n; $i++) $a[$keys[$i]] = $i;
    $s = 0;
    for ($i = 0; $i < $n; $i++) $s += $a[$keys[$i]];
    $d += hrtime(true) - $t;
    if ($s !== intdiv($n * ($n - 1), 2)) exit(2);
}
echo $d / ($reps * $n * 2), "\n";
