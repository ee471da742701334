// Halvex\Shared\ApplicationArchive::digest: the streaming digest by which
// downloaded, installed and launched files are compared with the values the
// backend signed. The file is read in pieces of 64 KiB, never whole, and
// closed on every way out.
#include "apps.h"
#include "app.h"
#include "std_lib.h"

namespace halvex::apps {

using namespace tavun::std_lib;

namespace {
constexpr int64_t PIECE = 65536;
bool is_false(Pval v) { return type_of(v) == TAVUN_T_BOOL && v.payload == 0; }
}  // namespace

Pval application_archive_digest(Pval path, Pval algorithm) {
    // 0 path, 1 algorithm, 2 stream, 3 context, 4 piece
    Frame<5> f;
    f.enter_with({path, or_default(algorithm, str("sha256"))});
    f[2] = tavun_fn_fopen(strval(f[0]), str("rb"));
    if (is_false(f[2])) halvex::app::throw_runtime("Cannot hash file");
    Try t;
    TAVUN_TRY(t) {
        f[3] = tavun_fn_hash_init(f[1], integer(0), str(""));
        while (!truthy(tavun_fn_feof(f[2]))) {
            f[4] = tavun_fn_fread(f[2], integer(PIECE));
            if (is_false(f[4])) halvex::app::throw_runtime("Cannot read file");
            tavun_fn_hash_update(f[3], f[4]);
        }
        t.close();
    } else {
        f[4] = t.caught();
        tavun_fn_fclose(f[2]);
        rethrow(f[4]);
    }
    tavun_fn_fclose(f[2]);
    return f.leave(tavun_fn_hash_final(f[3], boolean(false)));
}

}  // namespace halvex::apps
