<?php
// $s .= "x", n times (below 10^6 repeated to about 10^6 appends); ns per
// append.
$n = (int)$argv[1];
$reps = $n >= 1000000 ? 1 : intdiv(1000000, $n);
$d = 0;
for ($r = 0; $r < $reps; $r++) {
    $t = hrtime(true);
    $s = "";
    for ($i = 0; $i < $n; $i++) $s .= "x";
    $d += hrtime(true) - $t;
    if (strlen($s) != $n) exit(2);
}
echo $d / ($reps * $n), "\n";
