<?php
// $s .= "x", n times; ns per append.
$n = (int)$argv[1];
$t = hrtime(true);
$s = "";
for ($i = 0; $i < $n; $i++) $s .= "x";
$d = hrtime(true) - $t;
if (strlen($s) != $n) exit(2);
echo $d / $n, "\n";
