// The shared library's exported symbol table against the by-name registry
// and against the entry points compiled code calls.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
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

// "name count" lines (a " | reason" may follow); # comments.
std::map<std::string, int> counts(const char* file) {
    std::map<std::string, int> out;
    for (const auto& [key, unused] : listed(file)) {
        std::istringstream words(key);
        std::string name;
        int n = -1;
        words >> name >> n;
        out[name] = n;
    }
    return out;
}

// The entry points include/tavun.h declares and the number of parameters of
// each, read from the header as the preprocessor expands it for the runtime
// (so the built-in tables' rows are declarations too): every declaration
// opens with TAVUN_API, which expands to the visibility attribute; comments
// are skipped and "(void)" counts none.
std::map<std::string, int> header_prototypes() {
    std::ifstream in(TAVUN_HEADER);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string code;
    for (size_t i = 0; i < text.size(); i++) {
        if (text.compare(i, 2, "/*") == 0) {
            size_t end = text.find("*/", i + 2);
            i = end == std::string::npos ? text.size() : end + 1;
            code += ' ';
        } else {
            code += text[i];
        }
    }
    std::map<std::string, int> out;
    const std::string marker = "__attribute__((visibility(\"default\")))";
    for (size_t at = code.find(marker); at != std::string::npos; at = code.find(marker, at + 1)) {
        size_t semi = code.find(';', at);
        std::string decl = code.substr(at, semi - at);
        // The name is the identifier before the first "(" that follows one
        // (attributes such as __attribute__((noreturn)) come before it).
        size_t open = std::string::npos;
        std::string name;
        for (size_t k = decl.find("tavun_"), u = decl.find("ui_"); ; ) {
            size_t start = std::min(k, u);
            if (start == std::string::npos) break;
            size_t end = start;
            while (end < decl.size() && (std::isalnum(static_cast<unsigned char>(decl[end])) || decl[end] == '_')) end++;
            if (end < decl.size() && decl[end] == '(' && (start == 0 || !std::isalnum(static_cast<unsigned char>(decl[start - 1])))) {
                name = decl.substr(start, end - start);
                open = end;
                break;
            }
            k = decl.find("tavun_", end);
            u = decl.find("ui_", end);
        }
        if (name.empty()) continue;  // the macro's own definition
        int depth = 0, params = 1;
        std::string inside;
        for (size_t k = open + 1; k < decl.size(); k++) {
            char c = decl[k];
            if (c == '(' || c == '[') depth++;
            if (c == ')' || c == ']') {
                if (depth == 0) break;
                depth--;
            }
            if (c == ',' && depth == 0) params++;
            inside += c;
        }
        size_t first = inside.find_first_not_of(" \n\t");
        std::string trimmed = first == std::string::npos ? "" : inside.substr(first, inside.find_last_not_of(" \n\t") - first + 1);
        out[name] = trimmed.empty() || trimmed == "void" ? 0 : params;
    }
    return out;
}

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

// Every entry point the header declares is exported, and each one whose
// designed signature is known takes the designed number of parameters (or the
// count arity_departures.txt gives with its reason): a caller built against
// the designed signature would otherwise read or pass a stray register.
TEST(Exports, HeaderPrototypesHaveTheDesignedArities) {
    const auto header = header_prototypes();
    ASSERT_GT(header.size(), 100u) << "too few prototypes read from " << TAVUN_HEADER;
    ASSERT_EQ(header.count("tavun_fn_unserialize"), 1u);
    for (const auto& [name, unused] : header) EXPECT_EQ(exported().count(name), 1u) << name << " is declared but not exported";
    const auto designed = counts("designed_arities.txt");
    const auto departures = counts("arity_departures.txt");
    const auto reasons = listed("arity_departures.txt");
    ASSERT_FALSE(designed.empty());
    for (const auto& [name, count] : designed) {
        ASSERT_GE(count, 0) << name << ": no count in designed_arities.txt";
        auto declared = header.find(name);
        if (declared == header.end()) continue;  // its subsystem is not built yet
        auto departure = departures.find(name);
        int expected = departure == departures.end() ? count : departure->second;
        EXPECT_EQ(declared->second, expected) << name << " takes " << declared->second << " parameters, designed " << count;
        EXPECT_EQ(exported().count(name), 1u) << name << " is not exported";
    }
    for (const auto& [name, count] : departures) {
        auto d = designed.find(name);
        ASSERT_NE(d, designed.end()) << name << " departs from no designed arity";
        EXPECT_NE(d->second, count) << name << " matches its designed arity now: take it off arity_departures.txt";
    }
    for (const auto& [key, reason] : reasons) EXPECT_FALSE(reason.empty()) << key;
}
