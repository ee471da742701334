<?php
// $b = $a; usort($b, fn($x, $y) => $x <=> $y) of n pseudo-random ints;
// ns per element.
$n = (int)$argv[1];
$a = [];
$x = 42;
for ($i = 0; $i < $n; $i++) { $x = ($x * 1103515245 + 12345) % 2147483648; $a[] = $x; }
$t = hrtime(true);
$b = $a;
usort($b, fn($x, $y) => $x <=> $y);
$d = hrtime(true) - $t;
for ($i = 1; $i < $n; $i++) if ($b[$i - 1] > $b[$i]) exit(2);
echo $d / $n, "\n";
