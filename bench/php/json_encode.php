<?php
// One json_encode of a document of n records (records.inc); ns per record.
require __DIR__ . "/records.inc";
$n = (int)$argv[1];
$doc = records($n);
$t = hrtime(true);
$r = json_encode($doc);
$d = hrtime(true) - $t;
if (!is_string($r) || strlen($r) < $n * 100) exit(2);
echo $d / $n, "\n";
