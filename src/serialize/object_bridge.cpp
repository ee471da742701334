// The object operations before the class table is bound: no value is a
// class instance, so these paths are not reached.
#include "serialize/object_bridge.h"

#include "support/fatal.h"

namespace tavun::objbridge {

void rethrow(Pval) { fatal("script exception without a bound class table"); }
bool is_instance(Pval) { return false; }
std::string class_name(Pval) { return "stdClass"; }
bool instance_of(Pval, std::string_view) { return false; }
bool has_method(Pval, std::string_view) { return false; }
Pval call_method(Pval, std::string_view, const Pval*, size_t) { return Pval{0, TAVUN_T_NULL}; }
std::vector<Prop> object_props(Pval) { return {}; }
std::vector<std::pair<std::string, Pval>> public_props(Pval) { return {}; }
std::string mangled_prop_key(const Prop& p) {
    // The length 3 is passed because the literal starts with a NUL: built from a bare pointer, the
    // string would be empty. A property a becomes NUL * NUL a when protected and NUL B NUL a when
    // private to class B, four bytes each.
    if (p.visibility == VIS_PROTECTED) return std::string("\0*\0", 3) + p.name;
    if (p.visibility == VIS_PRIVATE) return std::string(1, '\0') + p.declaring_class + std::string(1, '\0') + p.name;
    return p.name;
}
int enum_case(Pval, Pval&) { return 0; }
Pval std_object_from_array(Pval array) { return array; }
// Absent, not null, is the answer for a class name that is not registered, so callers must test
// for that type code.
Pval instantiate_without_ctor(std::string_view) { return Pval{0, TAVUN_T_ABSENT}; }
Pval incomplete_class_object(std::string_view) { return Pval{0, TAVUN_T_NULL}; }
bool set_declared(Pval, std::string_view, Pval) { return false; }
void set_dynamic(Pval, std::string_view, Pval) {}

}  // namespace tavun::objbridge
