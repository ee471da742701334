#!/usr/bin/env bash
# Times parsing, serializing and three XPath queries of the 10 MB document of
# bench_xml in php-cli (libxml2 through DOM) and prints ms per document
# beside ours, with the ratio. Usage: bench/compare_php_xml.sh <build-dir>
set -euo pipefail
BUILD=${1:-build-release}
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
SETUP='$s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<catalog xmlns:x=\"urn:x\">\n";
  for ($i = 0; $i < 52000; $i++) { $s .= "<item id=\"$i\" kind=\"k" . ($i % 7) . "\" x:flag=\"" . ($i % 2 ? "yes" : "no") . "\">"
    . "<name>Item &amp; name $i</name><price>" . ($i % 1000) . "." . ($i % 100) . "</price>"
    . "<tags><tag>alpha</tag><tag>beta</tag><tag>g" . ($i % 10) . "</tag></tags>"
    . "<note>Lorem ipsum dolor sit amet, consectetur \u{e9}\u{4e2d} \"quoted\"</note></item>\n"; }
  $s .= "</catalog>\n"; $d = new DOMDocument(); $d->loadXML($s); $xp = new DOMXPath($d); $xp->registerNamespace("x", "urn:x");'
php_ms() {  # $1: PHP body run once per repetition, $2: repetitions
  php -d memory_limit=-1 -r "$SETUP"' $reps='"$2"'; $t=hrtime(true); for($r=0;$r<$reps;$r++){ '"$1"' } echo (hrtime(true)-$t)/($reps*1e6), "\n";'
}
php -d memory_limit=-1 -r "$SETUP"' fprintf(STDERR, "document: %d bytes\n", strlen($s));'
declare -A PHP
PHP[BM_XmlParse10MB]=$(php_ms '$x = new DOMDocument(); $x->loadXML($s);' 4)
PHP[BM_XmlSerialize10MB]=$(php_ms '$x = $d->saveXML();' 6)
PHP[BM_XPathCountTags10MB]=$(php_ms '$x = $xp->evaluate("count(//tag)");' 6)
PHP[BM_XPathAttrPredicate10MB]=$(php_ms '$x = $xp->evaluate("count(/catalog/item[@kind=\"k3\"][@x:flag=\"yes\"]/name)");' 6)
PHP[BM_XPathSumPrices10MB]=$(php_ms '$x = $xp->evaluate("sum(/catalog/item/price)");' 6)
compare_table bench_xml 30 ms/doc 1e3
