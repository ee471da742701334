<?php
// $s += $p->$m(), a method called by a name held in a variable; ns per call.
class Point { public $x; public $y; public function getX() { return $this->x; } }
$n = (int)$argv[1];
$p = new Point;
$p->x = 3;
$m = "getX";
$t = hrtime(true);
$s = 0;
for ($i = 0; $i < $n; $i++) $s += $p->$m();
$d = hrtime(true) - $t;
if ($s !== 3 * $n) exit(2);
echo $d / $n, "\n";
