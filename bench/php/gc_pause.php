<?php
// n Point objects kept live in a list; one gc_collect_cycles() over them; ns
// per live object.
class Point { public $x; public $y; }
$n = (int)$argv[1];
$live = [];
for ($i = 0; $i < $n; $i++) { $p = new Point; $p->x = $i; $live[] = $p; }
$t = hrtime(true);
gc_collect_cycles();
$d = hrtime(true) - $t;
if (count($live) !== $n) exit(2);
echo $d / $n, "\n";
