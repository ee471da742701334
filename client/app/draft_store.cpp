// Halvex\Shared\DraftStore: the unsent state of one user's conversations
// (composer text, picked images and the message being sent) as one JSON
// document in a session store named "draft." + the user's hash, kept
// between runs on every platform unless HALVEX_NO_RESTORE is set. Loading
// checks the document member by member: malformed members are dropped, and
// picked images whose upload had not finished are marked failed.
#include "app.h"
#include "std_lib.h"

namespace halvex::app {

using namespace tavun::std_lib;

namespace {

constexpr int64_t JSON_UNESCAPED_UNICODE = 256;

Pval member(Pval array, const char* key) { return tavun_array_get_quiet(array, str(key)); }

// The picked images that name a path and a key, every state but "uploaded"
// turned into "failed"; the others dropped, ids kept.
Pval checked_picked(Pval picked) {
    // 0 picked, 1 result, 2 image
    Frame<3> f;
    f.enter_with({picked});
    f[1] = tavun_new_array();
    const uint64_t n = tavun_array_iter_len(f[0]);
    for (uint64_t i = 0; i < n; i++) {
        f[2] = tavun_share(tavun_array_iter_val(f[0], i));
        if (!is_arr(f[2]) || !is_str(member(f[2], "path")) || !is_str(member(f[2], "key"))) continue;
        Pval state = member(f[2], "state");
        if (!(is_str(state) && bytes(state) == "uploaded"))
            f[2] = tavun_array_set_cow(f[2], str("state"), str("failed"));
        f[1] = tavun_array_set(f[1], tavun_array_iter_key(f[0], i), f[2]);
    }
    return f.leave(f[1]);
}

bool pending_complete(Pval pending) {
    return is_arr(member(pending, "draft")) && is_str(member(pending, "client_message_id")) &&
           is_str(member(pending, "key"));
}

}  // namespace

Pval draft_store_construct(Pval self, Pval config) {
    tavun_object_set_prop(self.payload, self.tag, DRAFT_CONFIG, config);
    return null();
}

Pval draft_store_store(Pval self, Pval user) {
    Frame<3> f;
    f.enter_with({self, user});
    f[2] = sha256_hex(f[1]);
    f[2] = cat({"draft.", bytes(f[2])});
    f[2] = session_store_new(tavun_object_get_prop(f[0].payload, f[0].tag, DRAFT_CONFIG), f[2]);
    // Unlike the session, an unsent message is kept between runs on every
    // platform (the session store's rule would drop it silently on all but
    // Windows and Android); only HALVEX_NO_RESTORE keeps nothing.
    tavun_object_set_prop(f[2].payload, f[2].tag, SESSION_PERSISTENT,
                          boolean(!truthy(environment_get(str("HALVEX_NO_RESTORE")))));
    return f.leave(f[2]);
}

Pval drafts_of_document(Pval document) {
    // 0 document, 1 conversations, 2 result, 3 entry, 4 picked, 5 pending,
    // 6 new entry
    Frame<7> f;
    f.enter_with({document});
    if (!is_arr(f[0])) return f.leave(tavun_new_array());
    Pval version = member(f[0], "version");
    if (!(is_int(version) && int_of(version) == 1)) return f.leave(tavun_new_array());
    f[1] = member(f[0], "conversations");
    if (!is_arr(f[1])) return f.leave(tavun_new_array());
    f[2] = tavun_new_array();
    const uint64_t n = tavun_array_iter_len(f[1]);
    for (uint64_t i = 0; i < n; i++) {
        f[3] = tavun_share(tavun_array_iter_val(f[1], i));
        if (!is_arr(f[3]) || !is_str(member(f[3], "text"))) continue;
        f[4] = member(f[3], "picked");
        f[4] = is_arr(f[4]) ? checked_picked(f[4]) : tavun_new_array();
        f[5] = member(f[3], "pending");
        if (!is_arr(f[5]) || !pending_complete(f[5])) f[5] = tavun_new_array();
        f[6] = tavun_new_array();
        f[6] = tavun_array_set(f[6], str("text"), tavun_share(member(f[3], "text")));
        f[6] = tavun_array_set(f[6], str("picked"), tavun_share(f[4]));
        f[6] = tavun_array_set(f[6], str("pending"), tavun_share(f[5]));
        f[2] = tavun_array_set(f[2], tavun_array_iter_key(f[1], i), f[6]);
    }
    return f.leave(f[2]);
}

Pval draft_store_load(Pval self, Pval user) {
    Frame<3> f;
    f.enter_with({self, strval(user)});
    if (bytes(f[1]).empty()) return f.leave(tavun_new_array());
    f[2] = session_store_get(draft_store_store(f[0], f[1]));
    f[2] = tavun_fn_json_decode(f[2], boolean(true), absent(), absent());
    return f.leave(drafts_of_document(f[2]));
}

Pval draft_store_save(Pval self, Pval user, Pval drafts) {
    // 0 self, 1 user, 2 drafts, 3 document
    Frame<4> f;
    f.enter_with({self, strval(user), drafts});
    if (bytes(f[1]).empty()) return f.leave(null());
    if (truthy(tavun_identical(f[2], tavun_new_array()))) {
        draft_store_clear(f[0], f[1]);
        return f.leave(null());
    }
    f[3] = tavun_new_array();
    f[3] = tavun_array_set(f[3], str("version"), integer(1));
    f[3] = tavun_array_set(f[3], str("conversations"), tavun_share(f[2]));
    f[3] = tavun_json_encode_flags(f[3], integer(JSON_UNESCAPED_UNICODE));
    if (!is_str(f[3])) return f.leave(null());
    session_store_save(draft_store_store(f[0], f[1]), f[3]);
    return f.leave(null());
}

Pval draft_store_clear(Pval self, Pval user) {
    Frame<2> f;
    f.enter_with({self, strval(user)});
    if (bytes(f[1]).empty()) return f.leave(null());
    session_store_clear(draft_store_store(f[0], f[1]));
    return f.leave(null());
}

Pval draft_store_new(Pval config) {
    static const char NAME[] = "Halvex\\Shared\\DraftStore";
    Frame<2> f;
    f.enter_with({config});
    f[1] = tavun_new_object(DRAFT_STORE_CLASS, DRAFT_SLOTS, NAME, sizeof NAME - 1);
    tavun_initialize_object(f[1]);
    draft_store_construct(f[1], f[0]);
    return f.leave(f[1]);
}

}  // namespace halvex::app
