<?php
// try { $x = 1 % $z; } catch (DivisionByZeroError $e) { ... } with $z = 0:
// an exception the engine raises; ns per throw and catch.
$n = (int)$argv[1];
$z = (int)($argv[2] ?? 0);
$c = 0;
$t = hrtime(true);
for ($i = 0; $i < $n; $i++) {
    try { $x = 1 % $z; } catch (DivisionByZeroError $e) { $c++; }
}
$d = hrtime(true) - $t;
if ($c !== $n) exit(2);
echo $d / $n, "\n";
