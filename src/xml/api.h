// xml/api: the twenty `__tavun_xml_` script functions and the document table
// behind them. A PHP-level library builds SimpleXMLElement-style objects on
// them; they never throw, and an unknown document or a number that names no
// node gives an empty answer (-1, false, "", an empty array or null).
//
// Documents. `__tavun_xml_parse` answers a plain int, the document's id (1
// for the first document of the process, then counting up, never reused, so
// a stale handle never reaches a newer document); every function takes the
// handle as PHP converts an int (a numeric string by its prefix). Any
// thread may use any document. A document parsed in a request (by the
// thread that serves it or a fiber it runs) stays until the end of that
// request (`end_request` drops the thread's request documents, even while
// another thread holds the handle); one parsed outside a request stays
// until the process ends.
//
// Errors. The error switch, the collected records and the last record
// belong to the thread (fibers take them along) and are reset at the end of
// every request, so nothing of one request's documents reaches the next.
//
// Concurrency. One process-wide lock guards the table and every document in
// it. Each function converts its arguments first (conversions may run
// script code), then does all its work under the lock, and builds its script
// values and reports its warnings only after releasing it.
#pragma once

#include <cstdint>

#include "tavun.h"

namespace tavun::xml::api {

Pval parse(Pval text, Pval options, Pval label);
Pval root(Pval doc);
Pval to_string(Pval doc, Pval node, Pval whole);
Pval internal_errors(Pval on);
Pval errors();
Pval last_error();
Pval clear_errors();

Pval children(Pval doc, Pval node, Pval ns, Pval is_prefix, Pval name);
Pval parent(Pval doc, Pval node);
Pval info(Pval doc, Pval node);
Pval attrs(Pval doc, Pval node, Pval ns, Pval is_prefix);
Pval namespaces(Pval doc, Pval node, Pval recursive, Pval declared);
Pval text(Pval doc, Pval node);
Pval plain_text(Pval doc, Pval node);
Pval xpath(Pval doc, Pval node, Pval expression, Pval bindings);

Pval add_child(Pval doc, Pval parent, Pval name, Pval text, Pval ns);
Pval set_text(Pval doc, Pval node, Pval text);
Pval set_attr(Pval doc, Pval node, Pval name, Pval value, Pval ns, Pval keep);
Pval remove_attr(Pval doc, Pval node, Pval name);
Pval remove(Pval doc, Pval node);

// The end-of-request hook: drops the documents the thread parsed during the
// request and resets the thread's error state.
void end_request();

// The fiber hand-off of the thread's XML state (module::ThreadCarry's exchange form).
void exchange_state(void** box);
void discard_state(void* box);

// How many documents the table holds (tests).
size_t live_documents();

}  // namespace tavun::xml::api
