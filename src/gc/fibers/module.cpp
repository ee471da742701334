// The managed fibers' record: their domains' part of the parent's collector
// shutdown and of a heap's release.
#include "gc/fibers/fibers.h"
#include "module/module.h"

namespace tavun::gc::fibers {
namespace {
bool close_all() { return shutdown_domains().returned(); }
const module::FiberDomains DOMAINS{.close_all = close_all, .remove = remove_domain};
}  // namespace
}  // namespace tavun::gc::fibers

namespace tavun::module {

extern const Module FIBERS_MODULE;
const Module FIBERS_MODULE{
    .name = "fibers",
    .fiber_domains = &tavun::gc::fibers::DOMAINS,
};

}  // namespace tavun::module
