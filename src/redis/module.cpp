// The Redis client's record: the resource kind of Redis connections, whose
// payload is the connection's collector block.
#include "module/module.h"
#include "tavun.h"

namespace tavun::redis {
namespace {
const module::ResourceKind KINDS[] = {
    {.order = 100, .name = "Redis connection", .type_code = TAVUN_T_REDIS, .payload_block = true},
};
}  // namespace
}  // namespace tavun::redis

namespace tavun::module {

extern const Module REDIS_MODULE;
const Module REDIS_MODULE{
    .name = "redis",
    .resource_kinds = tavun::redis::KINDS,
};

}  // namespace tavun::module
