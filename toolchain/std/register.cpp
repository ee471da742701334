// The registration of the library: every function under its namespaced and
// its bare name, in the library's fixed order.
#include <cstring>
#include <string_view>

#include "std_lib.h"

namespace tavun::std_lib {

namespace {

// The order of registration.
const char* const ORDER[] = {
    "__type_error", "__value_error", "__deprecated", "__array", "__digits", "__from_base", "hexdec",
    "get_debug_type", "array_is_list", "array_key_last", "array_reverse", "__set_args", "__has_match",
    "__intersect", "array_intersect", "str_pad", "__canon_version", "__special_order", "version_compare",
    "__query_set", "__set_path", "parse_str", "strrev", "escapeshellarg", "__readable", "file", "scandir",
    "sha256", "error_log", "__ctype", "ctype_digit", "__hash_algo", "__hash_read", "hash_equals", "hash_file",
};

using Part = size_t (*)(const Entry**);
// The order matters only if two parts define the same name, as find takes the first match.
const Part PARTS[] = {frame_entries, string_entries, version_entries, array_entries, file_entries};

// Compares bare names exactly, and returns null when no part has the name.
const Entry* find(const char* name) {
    for (Part part : PARTS) {
        const Entry* e = nullptr;
        size_t n = part(&e);
        for (size_t i = 0; i < n; i++)
            if (std::strcmp(e[i].name, name) == 0) return &e[i];
    }
    return nullptr;
}

}  // namespace

void register_functions() {
    static const char PREFIX[] = "Tavun\\Std\\";
    // ORDER drives the loop, so a table entry that is not listed there is not registered.
    for (const char* name : ORDER) {
        const Entry* e = find(name);
        // A listed name without an entry is passed over silently, which lets array_stub.cpp stand
        // in for the array part.
        if (!e) continue;
        // The prefix takes 10 bytes, so a name added to ORDER may have at most 54. No terminator
        // is written, as the length is passed along: "hexdec" gives 10 + 6 = 16.
        char full[64];
        size_t plen = sizeof PREFIX - 1, nlen = std::strlen(name);
        std::memcpy(full, PREFIX, plen);
        std::memcpy(full + plen, name, nlen);
        tavun_register_library_function_gc(full, plen + nlen, e->entry, e->arity, e->least, TAVUN_FUNCTION_GC_ABI);
        tavun_register_library_function_gc(name, nlen, e->entry, e->arity, e->least, TAVUN_FUNCTION_GC_ABI);
    }
}

}  // namespace tavun::std_lib
