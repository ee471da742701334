// Exported entry points of the call-frame stack.
#include "callframes/callframes.h"

extern "C" {

TAVUN_API void tavun_push_call_frame(const char* name, size_t name_len, const char* file, size_t file_len,
                                     uint32_t line) {
    tavun::callframes::push_frame(name, name_len, file, file_len, line);
}

TAVUN_API void tavun_pop_call_frame(void) { tavun::callframes::pop_frame(); }

TAVUN_API uint64_t tavun_get_call_stack_depth(void) { return tavun::callframes::depth(); }

TAVUN_API void tavun_restore_call_stack_depth(uint64_t depth) { tavun::callframes::restore_depth(depth); }

TAVUN_API void tavun_update_current_file(const char* file, size_t len) { tavun::callframes::update_file(file, len); }

TAVUN_API void tavun_update_current_line(uint32_t line) { tavun::callframes::update_line(line); }

TAVUN_API void tavun_set_source_root(const char* path, size_t len) {
    if (path == nullptr || len == 0) return;
    tavun::callframes::set_source_root(std::string_view(path, len));
}

TAVUN_API Pval tavun_debug_backtrace(void) { return tavun::callframes::debug_backtrace(); }

}  // extern "C"
