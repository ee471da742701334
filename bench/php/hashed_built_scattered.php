<?php
// hashed_built with the keys $i . "key": php's string hash (times 33 plus
// the next byte, not keyed) puts "key" . $i and "key" . ($i + 1) in
// neighbouring slots, but scatters keys whose digits come first, as the
// runtime's keyed hash scatters every key; ns per set or get.
$n = (int)$argv[1];
$reps = $n >= 1000000 ? 1 : intdiv(1000000, $n);
$d = 0;
for ($r = 0; $r < $reps; $r++) {
    $t = hrtime(true);
    $a = [];
    for ($i = 0; $i < $n; $i++) $a[$i . "key"] = $i;
    $s = 0;
    for ($i = 0; $i < $n; $i++) $s += $a[$i . "key"];
    $d += hrtime(true) - $t;
    if ($s !== intdiv($n * ($n - 1), 2)) exit(2);
}
echo $d / ($reps * $n * 2), "\n";
