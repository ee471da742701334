// Halvex\Shared\AppIconSpec and Halvex\Client\View\Component\ApplicationIcon:
// an application's tile shows the image the backend sent, else a glyph of
// the fixed set, else the name's first character, on one of five palettes.
#include "app.h"
#include "std_lib.h"
#include "ui.h"

namespace halvex::ui {

using namespace tavun::std_lib;

namespace {

// The position of an entry plays no part: icon_spec_validate compares names exactly and
// case-sensitively. "initial" is deliberately not a member, so a stored spec naming it does not
// validate, and icon_spec_resolve reaches it only through default_spec.
constexpr const char* GLYPHS[] = {"wallet", "chart", "grid",  "sun",  "globe", "lock",   "calendar", "clock", "edit",
                                  "list",   "folder", "image", "mail", "pin",   "bag",    "volume",   "play",  "file"};
struct Palette {
    const char* name;
    const char* fg;
    const char* bg;
};
constexpr Palette PALETTES[] = {
    {"indigo", "#43579E", "#E9EDFB"}, {"blue", "#376B97", "#DFF0FD"}, {"green", "#306C5B", "#DCF2E7"},
    {"amber", "#985D13", "#FFF0CF"},  {"rose", "#9E415E", "#FCE6EE"},
};
// The match lowers only the name, so ASCII letters in word must already be lower case or the entry
// can never match. glyph and palette go straight into a spec without validation, so they have to
// be names from the two tables above.
struct Keyword {
    const char* word;
    const char* glyph;
    const char* palette;
};
constexpr Keyword KEYWORDS[] = {
    {"计算", "grid", "indigo"}, {"天气", "sun", "amber"}, {"密", "lock", "green"}, {"api", "globe", "blue"}};

Pval member(Pval array, const char* key) { return is_arr(array) ? tavun_array_get_quiet(array, str(key)) : absent(); }
bool present(Pval v) { return type_of(v) != TAVUN_T_ABSENT && type_of(v) != TAVUN_T_NULL; }

Pval spec(std::string_view glyph, std::string_view palette) {
    Frame<1> f;
    f.enter();
    f[0] = tavun_array_set(tavun_new_array(), str("glyph"), str(glyph));
    f[0] = tavun_array_set(f[0], str("palette"), str(palette));
    return f.leave(f[0]);
}
Pval default_spec() { return spec("initial", "indigo"); }

// Returns a pointer into the static table, so it stays good after the string behind name is gone;
// nullptr for an unknown name.
const Palette* palette_named(std::string_view name) {
    for (const Palette& p : PALETTES)
        if (name == p.name) return &p;
    return nullptr;
}

}  // namespace

// Returns a newly built array of just the two checked keys, so extra keys in the input are
// dropped. Null stands for any failure, and both callers test for it.
Pval icon_spec_validate(Pval icon) {
    if (!is_arr(icon)) return null();
    Frame<3> f;
    f.enter_with({icon, member(icon, "glyph"), member(icon, "palette")});
    bool glyph_ok = false;
    if (is_str(f[1]))
        for (const char* g : GLYPHS) glyph_ok = glyph_ok || bytes(f[1]) == g;
    if (!glyph_ok || !is_str(f[2]) || !palette_named(bytes(f[2]))) return f.leave(null());
    return f.leave(spec(bytes(f[1]), bytes(f[2])));
}

// Null in gives null out, meaning nothing was stored. Text that is stored but does not decode, or
// decodes to an unusable spec, gives the default spec instead. Decoding asks for associative
// arrays because icon_spec_validate refuses anything else.
Pval icon_spec_from_storage(Pval stored) {
    if (type_of(stored) == TAVUN_T_NULL || type_of(stored) == TAVUN_T_ABSENT) return null();
    Frame<1> f;
    f.enter_with({tavun_fn_json_decode(strval(stored), boolean(true), absent(), absent())});
    f[0] = icon_spec_validate(f[0]);
    return f.leave(type_of(f[0]) == TAVUN_T_NULL ? default_spec() : f[0]);
}

// A valid icon wins. Keywords are tried only when icon is null or absent; an icon that is set but
// invalid skips them. So glyph "initial" with palette "rose" fails validation and comes out as
// initial on indigo.
Pval icon_spec_resolve(Pval name, Pval icon) {
    Frame<3> f;
    f.enter_with({name, icon});
    f[2] = icon_spec_validate(f[1]);
    if (type_of(f[2]) != TAVUN_T_NULL) return f.leave(f[2]);
    if (type_of(f[1]) == TAVUN_T_NULL || type_of(f[1]) == TAVUN_T_ABSENT) {
        f[2] = strval(f[0]);
        // ASCII letters lowered only; every other byte as it stands.
        const std::string_view n = bytes(f[2]);
        // Table order decides before position in the name: "API计算" gives grid, because 计算 is
        // searched for through the whole name before api is.
        for (const Keyword& k : KEYWORDS) {
            const std::string_view w = k.word;
            // Adding on the left keeps the unsigned sizes from wrapping when the name is shorter
            // than the word. A match may start inside a word: "Rapid" matches api at i = 1.
            for (size_t i = 0; i + w.size() <= n.size(); i++) {
                size_t j = 0;
                while (j < w.size()) {
                    char c = n[i + j];
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
                    if (c != w[j]) break;
                    j++;
                }
                if (j == w.size()) return f.leave(spec(k.glyph, k.palette));
            }
        }
    }
    return f.leave(default_spec());
}

Pval application_icon_make(Pval config, Pval app, Pval size) {
    // 0 config, 1 app, 2 size, 3 name, 4 spec, 5 image path, 6 content
    Frame<7> f;
    f.enter_with({config, app, size});
    f[3] = member(f[1], "name");
    if (type_of(f[3]) == TAVUN_T_ABSENT) f[3] = tavun_array_get(f[1], str("name"));
    // A null icon_spec is treated like a missing one, so both let the name's keywords choose.
    f[4] = icon_spec_resolve(f[3], present(member(f[1], "icon_spec")) ? member(f[1], "icon_spec") : null());
    // pal points into the palette table, not into the string in slot 6, so the slot can be reused
    // for the content below.
    const Palette* pal = palette_named(bytes(f[6] = strval(member(f[4], "palette"))));
    if (!pal) pal = &PALETTES[0];
    Pval image = member(f[1], "icon");
    // An empty path means there is no image to show, and the choice moves on to the glyph.
    f[5] = is_arr(image) ? halvex::app::image_cache_file(f[0], image) : str("");
    if (!identical(f[5], str(""))) {
        f[6] = make_widget("Image", {f[5], f[2], f[2]});
    } else if (!identical(member(f[4], "glyph"), str("initial"))) {
        f[6] = make_widget("Icon", {member(f[4], "glyph"), integer(26), str(pal->fg)});
    } else {
        // Cut by character rather than by byte, so a Chinese name yields its whole first
        // character.
        f[6] = mobile_text(tavun_mb_substr(strval(f[3]), integer(0), integer(1)), integer(23), str(pal->fg));
        widget_call(f[6], "setTextAlign", {str("center")});
    }
    Pval tile = make_widget("Container", {f[6]});
    widget_call(tile, "setWidth", {f[2]});
    widget_call(tile, "setHeight", {f[2]});
    widget_call(tile, "setFlex", {integer(0)});
    widget_call(tile, "setCornerRadius", {integer(16)});
    widget_call(tile, "setBackgroundColor", {str(pal->bg)});
    widget_call(tile, "setAlignItems", {str("center")});
    widget_call(tile, "setJustify", {str("center")});
    return f.leave(tile);
}

}  // namespace halvex::ui
