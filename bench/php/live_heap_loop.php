<?php
// n one-entry arrays kept live; timed: 10^7 iterations of $s = $s + 1; ns
// per iteration.
$n = (int)$argv[1];
$live = [];
for ($i = 0; $i < $n; $i++) $live[] = [$i];
$t = hrtime(true);
$s = 0;
for ($i = 0; $i < 10000000; $i++) $s = $s + 1;
$d = hrtime(true) - $t;
if ($s !== 10000000 || count($live) !== $n) exit(2);
echo $d / 10000000, "\n";
