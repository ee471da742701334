// Package inspection over arbitrary bytes: it either refuses the file with
// an exception or answers records whose every entry lies inside the file
// and whose digest is the digest of the bytes found there; an accepted
// package then extracts into a new folder without an error.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "apps.h"
#include "common.h"
#include "std_lib.h"

using namespace tavun::std_lib;

namespace {
std::string g_dir;
int g_round = 0;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::confine_files();
    register_program();  // the throw routine and try frames the refusals travel by
    g_dir = getenv("TAVUN_SANDBOX_DIR");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    const std::string path = g_dir + "/p.zip";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    const std::string_view bytes_in(reinterpret_cast<const char*>(data), size);
    Pval result = absent();
    Try t;
    TAVUN_TRY(t) {
        result = halvex::apps::application_archive_inspect(str(path), integer(1 << 20), integer(64));
        t.close();
    } else {
        t.caught();
        return 0;
    }
    Pval files = tavun_array_get_quiet(result, str("files"));
    fuzz::check(is_arr(files));
    for (uint64_t i = 0; i < tavun_array_iter_len(files); i++) {
        Pval rec = tavun_array_iter_val(files, i);
        const int64_t offset = int_of(tavun_array_get_quiet(rec, str("offset")));
        const int64_t length = int_of(tavun_array_get_quiet(rec, str("size")));
        fuzz::check(offset >= 0 && length >= 0 && static_cast<size_t>(offset + length) <= size);
        Pval digest = tavun_fn_hash(str("sha256"), str(bytes_in.substr(offset, length)), boolean(false));
        fuzz::check(identical(digest, tavun_array_get_quiet(rec, str("sha256"))));
    }
    const std::string out = g_dir + "/x" + std::to_string(g_round++);
    Try e;
    TAVUN_TRY(e) {
        halvex::apps::application_archive_extract(str(path), str(out), result);
        e.close();
    } else {
        e.caught();
        std::abort();  // an inspected package always extracts into a new folder
    }
    std::system(("chmod -R u+w '" + out + "' && rm -rf '" + out + "'").c_str());
    return 0;
}
