<?php
// $s = inc($s), n calls of a script function; ns per call.
function inc($x) { return $x + 1; }
$n = (int)$argv[1];
$t = hrtime(true);
$s = 0;
for ($i = 0; $i < $n; $i++) $s = inc($s);
$d = hrtime(true) - $t;
if ($s !== $n) exit(2);
echo $d / $n, "\n";
