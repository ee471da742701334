<?php
// One unserialize of a document of n records (records.inc); ns per record.
require __DIR__ . "/records.inc";
$n = (int)$argv[1];
$doc = records($n);
$text = serialize($doc);
$t = hrtime(true);
$r = unserialize($text);
$d = hrtime(true) - $t;
if (count($r) !== $n) exit(2);
echo $d / $n, "\n";
