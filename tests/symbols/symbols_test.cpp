// The shared library's exported symbol table against the by-name registry
// and against the entry points compiled code calls.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "callable/callable.h"
#include "module/module.h"
#include "tavun.h"
#include "value/pval.h"

using namespace tavun;

namespace {

// The defined symbols of an ELF64 shared object's dynamic symbol table.
std::set<std::string> dynamic_symbols(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> out;
    if (image.size() < sizeof(Elf64_Ehdr)) return out;
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(image.data());
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64) return out;
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; i++) {
        if (sections[i].sh_type != SHT_DYNSYM) continue;
        const Elf64_Shdr& names = sections[sections[i].sh_link];
        const auto* syms = reinterpret_cast<const Elf64_Sym*>(image.data() + sections[i].sh_offset);
        size_t n = sections[i].sh_size / sizeof(Elf64_Sym);
        for (size_t k = 1; k < n; k++) {
            if (syms[k].st_shndx == SHN_UNDEF) continue;
            out.insert(std::string(image.data() + names.sh_offset + syms[k].st_name));
        }
    }
    return out;
}

const std::set<std::string>& exported() {
    static const std::set<std::string> s = dynamic_symbols(TAVUN_SHARED_LIBRARY);
    return s;
}

// "name | reason" lines (or bare names); # comments.
std::map<std::string, std::string> listed(const char* file) {
    std::ifstream in(std::string(TAVUN_SYMBOLS_DIR) + "/" + file);
    std::map<std::string, std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t bar = line.find(" | ");
        std::string name = line.substr(0, bar);
        out[name] = bar == std::string::npos ? "" : line.substr(bar + 3);
    }
    return out;
}

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

}  // namespace

TEST(Exports, OnlyTheEntryPoints) {
    ASSERT_FALSE(exported().empty()) << "no dynamic symbols read from " << TAVUN_SHARED_LIBRARY;
    for (const std::string& name : exported())
        EXPECT_TRUE(starts_with(name, "tavun_") || starts_with(name, "ui_")) << name << " is exported";
}

TEST(Exports, EveryEntryPointCompiledCodeCalls) {
    const auto wanted = listed("compiled_code_entry_points.txt");
    const auto pending = listed("not_yet_exported.txt");
    ASSERT_FALSE(wanted.empty());
    for (const auto& [name, unused] : wanted) {
        if (pending.count(name)) {
            EXPECT_EQ(exported().count(name), 0u) << name << " is exported now: take it off not_yet_exported.txt";
            continue;
        }
        EXPECT_EQ(exported().count(name), 1u) << name << " is not exported";
    }
    for (const auto& [name, reason] : pending) {
        EXPECT_EQ(wanted.count(name), 1u) << name << " is listed as pending but no entry point of that name is wanted";
        EXPECT_FALSE(reason.empty()) << name;
    }
    // The two names of the new-array routine are one routine.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "tavun_new_array"), dlsym(RTLD_DEFAULT, "tavun_args_new"));
}

TEST(Exports, EveryBuiltinEntryIsCallableByNameOrListed) {
    std::set<const void*> registered;
    for (const module::Module* m : module::all())
        for (const module::Builtin& b : m->builtins) registered.insert(b.entry);
    const auto not_by_name = listed("not_by_name.txt");
    for (const std::string& name : exported()) {
        if (!starts_with(name, "tavun_fn_")) continue;
        // The test executable exports its statically linked copy of the
        // entry points (ENABLE_EXPORTS), so the name gives the address the
        // records hold.
        const void* address = dlsym(RTLD_DEFAULT, name.c_str());
        ASSERT_NE(address, nullptr) << name;
        auto reason = not_by_name.find(name);
        if (reason != not_by_name.end()) {
            EXPECT_EQ(registered.count(address), 0u) << name << " is registered: take it off not_by_name.txt";
            EXPECT_FALSE(reason->second.empty()) << name;
            continue;
        }
        EXPECT_EQ(registered.count(address), 1u) << name << " is neither registered nor listed with a reason";
    }
    for (const auto& [name, unused] : not_by_name)
        EXPECT_EQ(exported().count(name), 1u) << name << " is listed but not exported";
}

TEST(Exports, EveryRegisteredBuiltinResolves) {
    std::set<std::string> names;
    for (const module::Module* m : module::all()) {
        ASSERT_NE(m, nullptr);
        for (const module::Builtin& b : m->builtins) {
            EXPECT_TRUE(names.insert(b.name).second) << b.name << " is registered twice";
            ASSERT_NE(b.entry, nullptr) << b.name;
            auto fn = callable::lookup_function_name(b.name);
            ASSERT_TRUE(fn.has_value()) << b.name;
            EXPECT_EQ(fn->entry, b.entry) << b.name;
            EXPECT_TRUE(callable::lookup_entry(b.entry).has_value()) << b.name;
            EXPECT_LE(b.min_args, b.max_args) << b.name;
            // The entry is a function of the library: an exported entry point
            // or one of the module's own.
            Dl_info info{};
            EXPECT_NE(dladdr(b.entry, &info), 0) << b.name << " does not point into loaded code";
            // function_exists and is_callable agree, whatever the spelling.
            std::string upper = b.name;
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            for (const std::string& spelling : {std::string(b.name), "\\" + std::string(b.name), upper}) {
                Pval s = tavun_pval_string(spelling.data(), spelling.size());
                EXPECT_EQ(tavun_fn_function_exists(s).payload, 1u) << spelling;
                EXPECT_EQ(tavun_fn_is_callable(s).payload, 1u) << spelling;
            }
        }
    }
}
