// The secure-storage module's record: the static class SecureStorage.
#include "module/module.h"
#include "secure_storage/secure_storage.h"
#include "value/pval.h"

namespace tavun::secure_storage {

namespace {

// The result slot starts as the second argument (get's default) or null.
bool call(const char* method, size_t method_len, const Pval* args, uint32_t count, Pval* result) {
    if (count >= 2 && tavun::type_code(args[1]) != TAVUN_T_ABSENT) *result = args[1];
    return call_static(std::string_view(method, method_len), args, count, *result);
}

const module::StaticClass CLASSES[] = {
    {"SecureStorage", &call, static_method_at},
};

}  // namespace

}  // namespace tavun::secure_storage

namespace tavun::module {

extern const Module SECURE_STORAGE_MODULE;
const Module SECURE_STORAGE_MODULE{
    .name = "secure_storage",
    .static_classes = tavun::secure_storage::CLASSES,
};

}  // namespace tavun::module
