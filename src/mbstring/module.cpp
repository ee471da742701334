// The mbstring module record: the multibyte text built-ins by name, and the
// conversions between encodings whose code is stdlib_str's.
#include "module/module.h"
#include "tavun.h"

namespace tavun::mbstring {

namespace {

using module::Builtin;

const Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/mbstring.def"
#include "tavun/rows_end.h"
};

}  // namespace

}  // namespace tavun::mbstring

namespace tavun::module {
extern const Module MBSTRING_MODULE;
const Module MBSTRING_MODULE = {
    .name = "mbstring",
    .builtins = tavun::mbstring::BUILTINS,
};
}  // namespace tavun::module
