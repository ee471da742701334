<?php
// One json_decode of a document of n records (records.inc); ns per record.
require __DIR__ . "/records.inc";
$n = (int)$argv[1];
$doc = records($n);
$text = json_encode($doc);
$t = hrtime(true);
$r = json_decode($text, true);
$d = hrtime(true) - $t;
if (count($r) !== $n) exit(2);
echo $d / $n, "\n";
