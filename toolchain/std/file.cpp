// The library's file, directory, hashing and logging functions: hash_equals,
// hash_file, sha256, file, scandir, error_log and their helpers.
//
// Files are read through the runtime's file_get_contents and appended to
// through its file_put_contents, which ask the workspace sandbox as every
// file built-in does; the runtime's predicates (is_file, is_dir, which ask
// it too, silently) decide first where PHP's texts need them.
#include <cerrno>
#include <unistd.h>

#include "std_lib.h"

namespace tavun::std_lib {

namespace {

// file_get_contents(path): the contents, or false after its warning.
Pval contents(Pval path) { return tavun_file_get_contents(path); }

// ---- hashing ----

Pval std_hash_equals(Pval known, Pval user) {
    // The arguments are counted before the type checks, so an omitted one is reported as missing
    // and not as a value of the wrong type.
    require_args("hash_equals", 2, 2, {known, user});
    // Both arguments must already be strings; an int raises a TypeError and is not converted.
    if (!is_str(known)) type_error("hash_equals", 1, "known_string", "string", known);
    if (!is_str(user)) type_error("hash_equals", 2, "user_string", "string", user);
    Frame<2> f;
    f.enter_with({known, user});
    std::string_view a = bytes(f[0]), b = bytes(f[1]);
    // Different lengths answer at once, so the loop below can index both views by one size.
    if (a.size() != b.size()) return f.leave(boolean(false));
    // Every byte is compared, whatever the earlier ones gave.
    unsigned r = 0;
    // A bit set in r stays set, so one differing byte decides the result: for "ab" and "ac" the
    // last step gives 0x62 ^ 0x63 = 1, and the answer is false.
    for (size_t i = 0; i < a.size(); i++) r |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    return f.leave(boolean(r == 0));
}

// Returns the lower-cased name if the runtime lists it, so "SHA256" comes back as "sha256"; an
// unknown name throws a ValueError in the name of `fn`.
Pval std_hash_algo(Pval fn, Pval algo) {
    Frame<3> f;
    f.enter_with({fn, algo});
    f[0] = strval(f[0]);
    f[1] = tavun_strtolower(strval(f[1]));
    f[2] = tavun_fn_hash_algos();
    uint64_t n = tavun_array_iter_len(f[2]);
    for (uint64_t i = 0; i < n; i++) {
        Pval name = tavun_array_iter_val(f[2], i);
        if (is_str(name) && bytes(name) == bytes(f[1])) return f.leave(f[1]);
    }
    value_error(bytes(f[0]), 1, "algo", "must be a valid hashing algorithm");
}

// Returns the file's contents, or false after a warning that names `fn`. Testing is_file first
// lets a missing path, or a directory, be reported under the calling function's name.
Pval std_hash_read(Pval fn, Pval filename) {
    Frame<2> f;
    f.enter_with({fn, filename});
    f[0] = strval(f[0]);
    f[1] = strval(f[1]);
    if (!truthy(tavun_is_file(f[1]))) {
        warn(cat({bytes(f[0]), "(", bytes(f[1]), "): Failed to open stream: No such file or directory"}));
        return f.leave(boolean(false));
    }
    return f.leave(contents(f[1]));
}

Pval std_hash_file(Pval algo, Pval filename, Pval binary, Pval options) {
    require_args("hash_file", 2, 4, {algo, filename});
    (void)options;
    Frame<3> f;
    f.enter_with({algo, filename, or_default(binary, boolean(false))});
    // The algorithm is settled before the file is touched, so a bad name throws without any read
    // or file warning.
    f[0] = std_hash_algo(str("hash_file"), f[0]);
    f[1] = std_hash_read(str("hash_file"), f[1]);
    // A bool marks a failed read. An empty file arrives as an empty string, passes this test and
    // is hashed.
    if (type_of(f[1]) == TAVUN_T_BOOL) return f.leave(boolean(false));
    return f.leave(tavun_fn_hash(f[0], f[1], boolean(truthy(f[2]))));
}

// The value is hashed through its string form, so 12 and "12" give the same digest.
Pval std_sha256(Pval value) {
    Frame<1> f;
    f.enter_with({value});
    f[0] = strval(f[0]);
    return f.leave(tavun_fn_hash(str("sha256"), f[0], boolean(false)));
}

// ---- files and directories ----

Pval std_readable(Pval path) {
    Frame<1> f;
    f.enter_with({path});
    f[0] = strval(f[0]);
    // A path with a scheme is reported readable without a look at it; whether it can be opened
    // shows when it is read.
    if (bytes(f[0]).find("://") != std::string_view::npos) return f.leave(boolean(true));
    return f.leave(boolean(truthy(tavun_is_file(f[0]))));
}

// The lines of `data`, each with its newline unless flags & 2 strips it
// (and a carriage return before it); with flags & 2 and 4 empty lines go.
Pval lines_of(Pval data, int64_t flags) {
    Frame<2> f;
    f.enter_with({data});
    f[1] = tavun_new_array();
    // The view points into the string held by slot 0, which must stay unchanged while the loop
    // runs.
    std::string_view d = bytes(f[0]);
    size_t start = 0;
    // With "a\r\n\r\nb" and flags 0 the lines are "a\r\n", "\r\n" and "b"; with flags 6 they are
    // "a" and "b". A final newline adds no empty line, because start has then reached the end.
    while (start < d.size()) {
        size_t nl = d.find('\n', start);
        size_t end = nl == std::string_view::npos ? d.size() : nl + 1;
        std::string_view line = d.substr(start, end - start);
        start = end;
        if (flags & 2) {
            if (!line.empty() && line.back() == '\n') {
                line.remove_suffix(1);
                // A carriage return goes only together with a newline after it; one at the very
                // end of the data stays.
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            }
            // This test sits inside the flags & 2 branch, so flag 4 alone has no effect.
            if (line.empty() && (flags & 4)) continue;
        }
        f[1] = tavun_array_push(f[1], tavun_pval_string(line.data(), line.size()));
    }
    return f.leave(f[1]);
}

Pval std_file(Pval filename, Pval flags, Pval context) {
    (void)context;
    Frame<3> f;
    f.enter_with({filename, or_default(flags, integer(0))});
    // An unreadable path and a failed read both leave false in slot 2, so one branch below handles
    // the two cases.
    f[2] = truthy(std_readable(f[0])) ? contents(f[0]) : boolean(false);
    if (type_of(f[2]) == TAVUN_T_BOOL) {
        f[0] = strval(f[0]);
        warn(cat({"file(", bytes(f[0]), "): Failed to open stream: No such file or directory"}));
        return f.leave(boolean(false));
    }
    if (bytes(f[2]).empty()) return f.leave(tavun_new_array());
    return f.leave(lines_of(f[2], intval(f[1])));
}

bool contains_name(Pval list, std::string_view name) {
    uint64_t n = tavun_array_iter_len(list);
    for (uint64_t i = 0; i < n; i++) {
        Pval v = tavun_array_iter_val(list, i);
        if (is_str(v) && bytes(v) == name) return true;
    }
    return false;
}

Pval std_scandir(Pval directory, Pval order, Pval context) {
    require_args("scandir", 1, 3, {directory});
    Frame<4> f;
    f.enter_with({directory, or_default(order, integer(0))});
    f[0] = strval(f[0]);
    // The directory test runs first, so a missing path does not reach opendir and takes the same
    // false branch as a failed open.
    f[2] = truthy(tavun_is_dir(f[0])) ? tavun_fn_opendir(f[0], context) : boolean(false);
    if (type_of(f[2]) == TAVUN_T_BOOL) {
        warn(cat({"scandir(", bytes(f[0]), "): Failed to open directory: No such file or directory"}));
        warn(str("scandir(): (errno 2): No such file or directory"));
        return f.leave(boolean(false));
    }
    f[3] = tavun_new_array();
    for (;;) {
        Pval name = tavun_fn_readdir(f[2]);
        // Exactly false ends the listing. A plain truth test would also stop at an entry named
        // "0".
        if (type_of(name) == TAVUN_T_BOOL && !name.payload) break;
        f[3] = tavun_array_push(f[3], name);
    }
    tavun_fn_closedir(f[2]);
    // Adds the two dot entries only where readdir did not deliver them, so they are not listed
    // twice; this comes before sorting so that they take their sorted place.
    for (const char* dot : {".", ".."})
        if (!contains_name(f[3], dot)) f[3] = tavun_array_push(f[3], str(dot));
    // Order 1 sorts descending, 2 keeps the order in which the entries were read, and any other
    // value sorts ascending.
    if (loose_eq(f[1], integer(1)))
        f[3] = tavun_fn_rsort(f[3], integer(2));
    else if (!loose_eq(f[1], integer(2)))
        f[3] = tavun_fn_sort(f[3], integer(2));
    return f.leave(f[3]);
}

// ---- logging ----

Pval std_error_log(Pval message, Pval type, Pval destination, Pval headers) {
    require_args("error_log", 1, 4, {message});
    (void)headers;
    Frame<3> f;
    f.enter_with({message, or_default(type, integer(0)), or_default(destination, null())});
    f[0] = strval(f[0]);
    // Type 3 hands the message to file_put_contents for the destination, with no newline added;
    // every other type goes to file descriptor 2 with one.
    if (intval(f[1]) == 3) {
        f[2] = strval(f[2]);
        // Silencing must begin before the write, which runs while the argument of
        // tavun_silence_end is evaluated; that call closes the silenced stretch and its result is
        // tested below.
        tavun_silence_begin();
        Pval r = tavun_silence_end(tavun_file_put_contents(f[2], f[0], integer(8)));
        // Only false means failure, so an empty message that writes 0 bytes still counts as a
        // success.
        const bool ok = !(type_of(r) == TAVUN_T_BOOL && !r.payload);
        return f.leave(boolean(ok));
    }
    std::string_view m = bytes(f[0]);
    size_t done = 0;
    // One write may take just part of the message, so the loop goes on from `done`. An interrupted
    // call is repeated; any other error, or no progress, ends it.
    while (done < m.size()) {
        ssize_t n = ::write(2, m.data() + done, m.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    while (::write(2, "\n", 1) < 0 && errno == EINTR) {
    }
    return f.leave(boolean(true));
}

// Names that start with two underscores are helpers registered just like the public functions; the
// last two numbers are the most arguments taken and the fewest required.
const Entry ENTRIES[] = {
    fn("__readable", std_readable, 1, 1),
    fn("file", std_file, 3, 1),
    fn("scandir", std_scandir, 3, 1),
    fn("sha256", std_sha256, 1, 1),
    fn("error_log", std_error_log, 4, 1),
    fn("__hash_algo", std_hash_algo, 2, 2),
    fn("__hash_read", std_hash_read, 2, 2),
    fn("hash_equals", std_hash_equals, 2, 2),
    fn("hash_file", std_hash_file, 4, 2),
};

}  // namespace

size_t file_entries(const Entry** out) {
    *out = ENTRIES;
    return sizeof ENTRIES / sizeof ENTRIES[0];
}

}  // namespace tavun::std_lib
