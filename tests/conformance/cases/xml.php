// The __tavun_xml_ functions written on php-cli's own XML extensions
// (SimpleXML, DOM and libxml2), so that the cases of xml.cases run the same
// expressions on both sides. Documents are DOM documents in a table; a node
// number is the node's place in document order among the document's nodes
// (the DOCTYPE aside), which is how this system numbers a freshly parsed
// document's nodes.
$GLOBALS['__xml_docs'] = [];
$GLOBALS['__xml_internal'] = false;
$GLOBALS['__xml_errors'] = [];
$GLOBALS['__xml_last'] = false;
function __xml_record($e) { return [$e->level, $e->code, $e->column, $e->message, $e->line]; }
function __xml_nodes($doc) {
  $out = [];
  $stack = [];
  for ($c = $doc->lastChild; $c; $c = $c->previousSibling) $stack[] = $c;
  while ($stack) {
    $n = array_pop($stack);
    if ($n->nodeType === XML_DOCUMENT_TYPE_NODE) continue;
    $out[] = $n;
    for ($c = $n->lastChild; $c; $c = $c->previousSibling) $stack[] = $c;
  }
  return $out;
}
function __xml_id($nodes, $n) { foreach ($nodes as $i => $m) if ($m->isSameNode($n)) return $i; return -1; }
function __tavun_xml_parse($text, $options = null, $label = '') {
  libxml_use_internal_errors($GLOBALS['__xml_internal']);
  libxml_clear_errors();
  $sx = simplexml_load_string((string)$text, 'SimpleXMLElement', is_int($options) ? $options : 0);
  $errors = $GLOBALS['__xml_internal'] ? libxml_get_errors() : [];
  foreach ($errors as $e) $GLOBALS['__xml_errors'][] = __xml_record($e);
  if ($errors) $GLOBALS['__xml_last'] = __xml_record(end($errors));
  if ($sx === false) return false;
  $GLOBALS['__xml_docs'][] = dom_import_simplexml($sx)->ownerDocument;
  return count($GLOBALS['__xml_docs']);
}
function __xml_doc($d) { return $GLOBALS['__xml_docs'][$d - 1] ?? null; }
function __tavun_xml_internal_errors($on = null) {
  $before = $GLOBALS['__xml_internal'];
  if ($on !== null) { $GLOBALS['__xml_internal'] = (bool)$on; if (!$on) $GLOBALS['__xml_errors'] = []; }
  return $before;
}
function __tavun_xml_errors() { return $GLOBALS['__xml_errors']; }
function __tavun_xml_last_error() { return $GLOBALS['__xml_last']; }
function __tavun_xml_clear_errors() { $GLOBALS['__xml_errors'] = []; $GLOBALS['__xml_last'] = false; return null; }
function __tavun_xml_root($d) {
  $doc = __xml_doc($d);
  return $doc && $doc->documentElement ? __xml_id(__xml_nodes($doc), $doc->documentElement) : -1;
}
function __tavun_xml_to_string($d, $node = 0, $whole = false) {
  $doc = __xml_doc($d);
  if (!$doc) return '';
  if ($whole) return $doc->saveXML();
  $n = __xml_nodes($doc)[$node] ?? null;
  return $n ? $doc->saveXML($n) : '';
}
function __tavun_xml_xpath($d, $node, $expr, $ns = null) {
  $doc = __xml_doc($d);
  $nodes = $doc ? __xml_nodes($doc) : [];
  $ctx = $nodes[$node] ?? null;
  $r = false;
  if ($ctx) {
    $xp = new DOMXPath($doc);
    if (is_array($ns)) foreach ($ns as $p => $u) $xp->registerNamespace((string)$p, (string)$u);
    libxml_use_internal_errors(true);
    $r = $xp->query($expr, $ctx);
    libxml_clear_errors();
    libxml_use_internal_errors($GLOBALS['__xml_internal']);
  }
  if ($r === false) { trigger_error('SimpleXMLElement::xpath(): Invalid expression', E_USER_WARNING); return false; }
  $out = [];
  foreach ($r as $n) {
    if ($n->nodeType === XML_ATTRIBUTE_NODE) $out[] = [1, __xml_id($nodes, $n->ownerElement), $n->nodeName];
    elseif ($n->nodeType === XML_ELEMENT_NODE) $out[] = [0, __xml_id($nodes, $n)];
    elseif ($n->nodeType === XML_DOCUMENT_NODE) { if ($doc->documentElement) $out[] = [0, __xml_id($nodes, $doc->documentElement)]; }
    elseif ($n->parentNode && $n->parentNode->nodeType === XML_ELEMENT_NODE) $out[] = [0, __xml_id($nodes, $n->parentNode)];
  }
  return $out;
}
