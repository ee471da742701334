// The exported entry points of the math built-ins, the bc functions and the
// random generators: the table's entries (include/tavun/fn/math.def), and
// the short forms compiled code calls directly.
#include "errors/errors.h"
#include "stdlib_math/bcmath.h"
#include "stdlib_math/math.h"
#include "stdlib_math/random.h"
#include "tavun.h"
#include "value/pval.h"

using namespace tavun;
namespace m = tavun::stdlib_math;

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/math.def"
#include "tavun/rows_end.h"

// rand and the generators' bounds never raise, so they skip the boundary.
TAVUN_API Pval tavun_fn_rand(Pval min, Pval max) { return m::rand_value(min, max); }
TAVUN_API Pval tavun_fn_mt_getrandmax(void) { return value::integer(2147483647); }
TAVUN_API Pval tavun_fn_getrandmax(void) { return value::integer(2147483647); }

// ---- the short forms ----

TAVUN_API Pval tavun_abs(Pval v) { return tavun_fn_abs(v); }
TAVUN_API Pval tavun_ceil(Pval v) { return tavun_fn_ceil(v); }
TAVUN_API Pval tavun_floor(Pval v) { return tavun_fn_floor(v); }
TAVUN_API Pval tavun_fmod(Pval x, Pval y) { return tavun_fn_fmod(x, y); }
TAVUN_API Pval tavun_sqrt(Pval v) { return tavun_fn_sqrt(v); }
TAVUN_API Pval tavun_intdiv(Pval a, Pval b) { return tavun_fn_intdiv(a, b); }
TAVUN_API Pval tavun_pow(Pval b, Pval e) { return tavun_fn_pow(b, e); }
TAVUN_API Pval tavun_round(Pval v, Pval precision) { return tavun_fn_round_mode(v, precision, value::absent()); }
TAVUN_API Pval tavun_fn_round(Pval v, Pval precision) { return tavun_fn_round_mode(v, precision, value::absent()); }
TAVUN_API Pval tavun_max(Pval a, Pval b) { return errors::boundary([&] { return m::extreme(a, b, true); }); }
TAVUN_API Pval tavun_min(Pval a, Pval b) { return errors::boundary([&] { return m::extreme(a, b, false); }); }
TAVUN_API Pval tavun_rand(Pval min, Pval max) { return m::rand_value(min, max); }

}  // extern "C"
