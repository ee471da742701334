// The script thread's table of hashing contexts and the four built-ins over it.
#include "crypto/hash_context.h"

#include <unordered_map>

#include "crypto/crypto.h"
#include "errors/errors.h"
#include "support/script_local.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::crypto {

namespace {

// Keeps the running hash states of the script thread in a table and hands scripts plain integer
// ids for them. hash_init and hash_copy store a state under the next id, hash_update changes it in
// place through find, and hash_final takes it out. std::visit lets a plain digest and an HMAC
// share one path once hash_init has chosen between them. next_id only grows, and clearing the
// table leaves it alone, so a spent id is not handed out again.
struct Table {
    std::unordered_map<int64_t, HashCtx> contexts;
    int64_t next_id = 1;
};

// The script thread's: a fiber works on the contexts of the thread that
// runs it.
const support::ScriptLocal<Table> TABLE;

Table& table() { return *TABLE; }

// The reference points into the table and dies with its entry, so it must not be used after an
// erase or a clear.
HashCtx& find(std::string_view fn, Pval context) {
    Table& t = table();
    auto it = t.contexts.find(value::to_int(context));
    if (it == t.contexts.end())
        errors::throw_error("TypeError",
                            std::string(fn) + "(): Argument #1 ($context) must be a valid Hash Context resource");
    return it->second;
}

bool absent(Pval v) { return type_code(v) == TAVUN_T_ABSENT; }

}  // namespace

std::string digest_or_throw(std::string_view fn, std::string_view algo) {
    std::string name(algo);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!algo_of(name))
        errors::throw_error("ValueError", std::string(fn) + "(): Argument #1 ($algo) must be a valid hashing algorithm");
    return name;
}

Pval hash_init(Pval algo, Pval flags, Pval key) {
    std::string name = digest_or_throw("hash_init", value::to_string_lossy(algo));
    const Algo a = *algo_of(name);
    const bool with_hmac = !absent(flags) && (value::to_int(flags) & 1) != 0;
    HashCtx ctx{std::move(name), DigestState(a)};
    if (with_hmac) {
        const std::string k = value::is_nullish(key) ? std::string() : value::string_arg(key);
        if (k.empty())
            errors::throw_error("ValueError", "hash_init(): Argument #3 ($key) cannot be empty when HMAC is requested");
        ctx.state = HmacState(a, k);
    }
    // Reached only when the name and any HMAC key have passed their checks, so a rejected call
    // uses up no id.
    Table& t = table();
    const int64_t id = t.next_id++;
    t.contexts.emplace(id, std::move(ctx));
    return value::integer(id);
}

Pval hash_update(Pval context, Pval data) {
    // The data is converted before the lookup, so the reference from find is not held across the
    // conversion.
    const value::PhpBytes bytes = value::to_php_bytes(data);
    HashCtx& ctx = find("hash_update", context);
    std::visit([&](auto& s) { s.update(bytes.bytes()); }, ctx.state);
    return value::boolean(true);
}

Pval hash_final(Pval context, Pval binary) {
    HashCtx& found = find("hash_final", context);
    // Taken out of the table first: the id is spent whatever happens next.
    HashCtx ctx = std::move(found);
    table().contexts.erase(value::to_int(context));
    const std::string digest = std::visit([](auto& s) { return s.finish(); }, ctx.state);
    if (!absent(binary) && value::is_truthy(binary)) return value::from_str(digest);
    return value::from_string(hex_encode(digest));
}

Pval hash_copy(Pval context) {
    // A copy by value, the HMAC outer key block included, so the two contexts go their own ways
    // from here.
    HashCtx copy = find("hash_copy", context);
    Table& t = table();
    const int64_t id = t.next_id++;
    t.contexts.emplace(id, std::move(copy));
    return value::integer(id);
}

void reset_hash_contexts() { table().contexts.clear(); }

size_t hash_context_count() { return table().contexts.size(); }

}  // namespace tavun::crypto
