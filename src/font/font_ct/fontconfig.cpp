// libfontconfig through dlopen: the few calls a match needs.
#include "font/font_ct/fontconfig.h"

#include <dlfcn.h>

#include <mutex>

namespace tavun::font::font_ct {

namespace {

// Finds the font file for a pattern by calling libfontconfig, opened at run time. The first call
// to fontconfig_match makes library() open the shared object, fill this table of function pointers
// and load the configuration; later calls reuse that outcome, even a failed one. A match then
// parses the pattern, applies the substitutions, asks for the best font and copies the file name
// out before the pattern that owns it is destroyed.
struct Fc {
    void* (*InitLoadConfigAndFonts)() = nullptr;
    void* (*NameParse)(const unsigned char*) = nullptr;
    int (*ConfigSubstitute)(void*, void*, int) = nullptr;
    void (*DefaultSubstitute)(void*) = nullptr;
    void* (*FontMatch)(void*, void*, int*) = nullptr;
    int (*PatternGetString)(void*, const char*, int, unsigned char**) = nullptr;
    int (*PatternGetInteger)(void*, const char*, int, int*) = nullptr;
    void (*PatternDestroy)(void*) = nullptr;
    void* config = nullptr;
};

template <class F>
bool bind(void* h, const char* name, F& out) {
    // F is deduced from the field, so the field's declared signature must agree with the C
    // function; the cast checks nothing.
    out = reinterpret_cast<F>(::dlsym(h, name));
    return out != nullptr;
}

// Opened once; the configuration lives as long as the process.
const Fc* library() {
    static std::once_flag once;
    static Fc* fc = nullptr;
    // Concurrent first callers wait here until the load has finished. An early return leaves fc
    // null for good, so a missing library is looked for once.
    std::call_once(once, [] {
        void* h = ::dlopen("libfontconfig.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!h) return;
        auto* f = new Fc;
        if (!bind(h, "FcInitLoadConfigAndFonts", f->InitLoadConfigAndFonts) || !bind(h, "FcNameParse", f->NameParse) ||
            !bind(h, "FcConfigSubstitute", f->ConfigSubstitute) || !bind(h, "FcDefaultSubstitute", f->DefaultSubstitute) ||
            !bind(h, "FcFontMatch", f->FontMatch) || !bind(h, "FcPatternGetString", f->PatternGetString) ||
            !bind(h, "FcPatternGetInteger", f->PatternGetInteger) || !bind(h, "FcPatternDestroy", f->PatternDestroy)) {
            delete f;
            return;
        }
        f->config = f->InitLoadConfigAndFonts();
        if (!f->config) {
            delete f;
            return;
        }
        // Published last, so a non-null table has all its functions and a configuration.
        fc = f;
    });
    return fc;
}

constexpr int MATCH_PATTERN = 0;  // FcMatchPattern
constexpr int RESULT_MATCH = 0;   // FcResultMatch

}  // namespace

std::optional<Match> fontconfig_match(const std::string& pattern) {
    const Fc* fc = library();
    if (!fc) return std::nullopt;
    void* pat = fc->NameParse(reinterpret_cast<const unsigned char*>(pattern.c_str()));
    if (!pat) return std::nullopt;
    // Both substitutions must come before FontMatch, which expects a pattern completed by the
    // configuration's rules and then by the defaults.
    fc->ConfigSubstitute(fc->config, pat, MATCH_PATTERN);
    fc->DefaultSubstitute(pat);
    int result = 0;
    void* found = fc->FontMatch(fc->config, pat, &result);
    fc->PatternDestroy(pat);
    if (!found) return std::nullopt;
    std::optional<Match> out;
    unsigned char* file = nullptr;
    if (fc->PatternGetString(found, "file", 0, &file) == RESULT_MATCH && file) {
        Match m;
        // The string belongs to found, so it is copied before PatternDestroy below.
        m.file = reinterpret_cast<const char*>(file);
        int v = 0;
        // A missing or negative index leaves the default, face 0.
        if (fc->PatternGetInteger(found, "index", 0, &v) == RESULT_MATCH && v >= 0) m.index = v;
        out = std::move(m);
    }
    fc->PatternDestroy(found);
    return out;
}

}  // namespace tavun::font::font_ct
