// The streaming module's record: the rows of its table
// (include/tavun/fn/stream.def).
#include "module/module.h"
#include "stream/api.h"
#include "stream/webrtc/rtc.h"
#include "tavun.h"

namespace tavun::stream::api {

namespace {

const module::Builtin BUILTINS[] = {
#include "module/rows_builtins.h"
#include "tavun/fn/stream.def"
#include "tavun/rows_end.h"
};

}  // namespace

}  // namespace tavun::stream::api

namespace tavun::module {
extern const Module STREAM_MODULE;
const Module STREAM_MODULE = {.name = "stream", .builtins = tavun::stream::api::BUILTINS};
}  // namespace tavun::module
