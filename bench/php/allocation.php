<?php
// $p = new Point; $p->x = $i; $s += $p->x; nothing kept; ns per object.
class Point { public $x; public $y; }
$n = (int)$argv[1];
$t = hrtime(true);
$s = 0;
for ($i = 0; $i < $n; $i++) { $p = new Point; $p->x = $i; $s += $p->x; }
$d = hrtime(true) - $t;
if ($s !== intdiv($n * ($n - 1), 2)) exit(2);
echo $d / $n, "\n";
