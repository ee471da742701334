// db/scope_end: the flag a thread scope leaves for the database layer's end
// of request. It sits apart from the registry so that the thread scope, a
// lower layer, reaches it without the database layer's other headers.
#pragma once

namespace tavun::db {

// Set by `tavun_thread_scope` just before it ends a request scope that it
// opened as the outermost one; read and cleared by `end_request`, which then
// asks for a collection of the current heap when the request tracked
// connections with a collector proxy. Per thread.
extern thread_local bool COLLECT_AT_SCOPE_END;

}  // namespace tavun::db
