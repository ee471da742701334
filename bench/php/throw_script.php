<?php
// try { throw new Exception("x"); } catch (Exception $e) { ... }; ns per
// throw and catch.
$n = (int)$argv[1];
$c = 0;
$t = hrtime(true);
for ($i = 0; $i < $n; $i++) {
    try { throw new Exception("x"); } catch (Exception $e) { $c++; }
}
$d = hrtime(true) - $t;
if ($c !== $n) exit(2);
echo $d / $n, "\n";
