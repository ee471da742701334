<?php
// $s += $f->resume() into a fiber that suspends at once: one resume and one
// suspend; ns per switch.
$n = (int)$argv[1];
$f = new Fiber(function () { while (true) Fiber::suspend(1); });
$f->start();
$t = hrtime(true);
$s = 0;
for ($i = 0; $i < $n; $i++) $s += $f->resume();
$d = hrtime(true) - $t;
if ($s !== $n) exit(2);
echo $d / $n, "\n";
