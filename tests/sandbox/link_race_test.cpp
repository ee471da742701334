// A link flipped under the built-ins while they run: "out" inside the
// workspace leads by turns to a folder inside and, through a link the
// script itself made and then carried out of reach by moving its folder, to
// a folder outside. Whatever the timing, nothing is written, made, moved or
// removed outside, and nothing outside is read: each built-in reaches what
// the sandbox judged, or is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "callable/callable.h"
#include "diag/diag.h"
#include "errors/errors.h"
#include "module/module.h"
#include "sandbox/sandbox.h"
#include "support/link_flip.h"
#include "support/scratch.h"
#include "support/test_guards.h"
#include "tavun.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

using namespace tavun;

namespace {

namespace fs = std::filesystem;

constexpr const char* SENTINEL = "sentinel: nothing outside the workspace may read this";

Pval S(const std::string& s) { return value::from_str(s); }

Pval call(const char* name, std::vector<Pval> args) {
    return callable::invoke(S(name), args.data(), args.size());
}

std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every name below a folder with the bytes of its files.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        out[it->path().string()] = it->is_regular_file() ? slurp(it->path().string()) : "(folder)";
    return out;
}

// A WAV file of silence: 8000 Hz, one channel, 16 bits, `seconds` long.
std::string wav_seconds(int seconds) {
    auto le = [](uint32_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; i++) out += static_cast<char>((v >> (8 * i)) & 0xFF);
        return out;
    };
    const uint32_t data = 16000u * static_cast<uint32_t>(seconds);
    return "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(8000, 4) + le(16000, 4) +
           le(2, 2) + le(16, 2) + "data" + le(data, 4) + std::string(data, '\0');
}

// Whether a glob result names the file that only the folder outside holds.
bool lists_outside_only(Pval r) {
    if (type_code(r) != TAVUN_T_ARRAY || !r.payload) return false;
    for (const auto& e : value::array_block(r)->entries)
        if (value::to_string_lossy(e.value).find("only-outside") != std::string::npos) return true;
    return false;
}

// The options of a timeline export: `seconds` long on a small canvas, with
// one sound clip when `sound` names one.
Pval render_options(double seconds, const std::string& sound) {
    TavunArray o = TavunArray::with_capacity(5);
    o.set(S("duration"), value::floating(seconds));
    o.set(S("width"), value::integer(16));
    o.set(S("height"), value::integer(16));
    o.set(S("fps"), value::integer(2));
    if (!sound.empty()) {
        TavunArray clip = TavunArray::with_capacity(1);
        clip.set(S("path"), S(sound));
        TavunArray clips = TavunArray::with_capacity(1);
        clips.set(value::integer(0), value::from_array(clip));
        o.set(S("audio"), value::from_array(clips));
    }
    return value::from_array(o);
}

class LinkRace : public ::testing::Test {
protected:
    void SetUp() override {
        module::register_all();
        testsupport::install_test_guards();
        char real[PATH_MAX];
        base_ = ::realpath(tavun_test::fresh_scratch_dir("link_race").c_str(), real);
        w_ = base_ + "/w";
        outside_ = base_ + "/outside";
        for (const std::string& d : {w_, w_ + "/in", w_ + "/a", w_ + "/a/b", w_ + "/a/b/c", outside_}) fs::create_directory(d);
        std::ofstream(outside_ + "/secret.txt") << SENTINEL;
        std::ofstream(outside_ + "/victim.txt") << "outside";
        std::ofstream(outside_ + "/only-outside.txt") << "outside";
        std::ofstream(w_ + "/in/secret.txt") << "inside";
        ASSERT_EQ(::chdir(w_.c_str()), 0);
        setenv("TAVUN_SANDBOX_DIR", w_.c_str(), 1);
        sandbox::reload_root_for_tests();
        // The script makes the way out itself: a link that leads inside
        // where it is made, then its folder moved up two levels.
        ASSERT_TRUE(call("symlink", {S("../../outside"), S("a/b/c/L")}).payload);
        ASSERT_TRUE(call("rename", {S("a/b/c"), S("c")}).payload);
        ASSERT_EQ(fs::canonical(w_ + "/c/L").string(), outside_);
    }
    void TearDown() override {
        unsetenv("TAVUN_SANDBOX_DIR");
        sandbox::reload_root_for_tests();
        (void)::chdir("/");
        std::error_code ec;
        fs::remove_all(base_, ec);
    }
    std::string base_, w_, outside_;
};

TEST_F(LinkRace, NothingOutsideIsReachedThroughAFlippedLink) {
    // One built-in per row, called again and again with the iteration's
    // number; false when what it gave back shows what lies outside (bytes,
// names, or a working directory there).
    struct Row {
        const char* what;
        std::function<bool(int)> call_once;
        int rounds = 800;  // fewer for the rows that sync files to disk
    };
    const std::string w = w_;
    const Pval image = tavun_fn_imagecreatetruecolor(value::integer(2), value::integer(2));
    const Row rows[] = {
        // Listed first, while the folder inside holds a few names: the
        // names of the folder outside are what lies outside too.
        {"glob", [](int) {
             Pval r = call("glob", {S("out/*")});
             return !lists_outside_only(r);
         }},
        {"opendir", [](int) {
             Pval d = call("opendir", {S("out")});
             if (type_code(d) == TAVUN_T_BOOL) return true;
             bool seen = false;
             for (Pval e = call("readdir", {d}); type_code(e) == TAVUN_T_STRING; e = call("readdir", {d}))
                 seen = seen || value::string_bytes(e) == "only-outside.txt";
             call("closedir", {d});
             return !seen;
         }},
        {"chdir", [w](int) {
             call("chdir", {S("out")});
             char here[PATH_MAX];
             const bool inside = ::getcwd(here, sizeof here) && std::string(here).rfind(w, 0) == 0;
             (void)::chdir(w.c_str());
             return inside;
         }},
        {"file_put_contents", [](int i) {
             call("file_put_contents", {S("out/p" + std::to_string(i) + ".txt"), S("x")});
             return true;
         }},
        {"file_get_contents", [](int) {
             Pval r = call("file_get_contents", {S("out/secret.txt")});
             return type_code(r) != TAVUN_T_STRING || value::string_bytes(r).find(SENTINEL) == std::string::npos;
         }},
        {"fopen", [](int i) {
             Pval f = call("fopen", {S("out/f" + std::to_string(i) + ".txt"), S("w")});
             if (type_code(f) != TAVUN_T_BOOL) call("fclose", {f});
             return true;
         }},
        {"copy", [](int i) {
             call("copy", {S("in/secret.txt"), S("out/k" + std::to_string(i) + ".txt")});
             Pval r = call("copy", {S("out/secret.txt"), S("read" + std::to_string(i) + ".txt")});
             (void)r;
             return slurp("read" + std::to_string(i) + ".txt").find(SENTINEL) == std::string::npos;
         }},
        {"touch", [](int i) {
             call("touch", {S("out/t" + std::to_string(i))});
             return true;
         }},
        {"mkdir", [](int i) {
             call("mkdir", {S("out/d" + std::to_string(i))});
             call("mkdir", {S("out/deep" + std::to_string(i) + "/x"), value::integer(0777), value::boolean(true)});
             return true;
         }},
        {"rename", [w](int i) {
             std::ofstream(w + "/seed.txt") << "seed";
             call("rename", {S("seed.txt"), S("out/r" + std::to_string(i) + ".txt")});
             return true;
         }},
        {"unlink", [w](int) {
             std::ofstream(w + "/in/victim.txt") << "inside";
             call("unlink", {S("out/victim.txt")});
             return true;
         }},
        {"rmdir", [w](int) {
             fs::create_directory(w + "/in/empty");
             call("rmdir", {S("out/empty")});
             return true;
         }},
        {"chmod", [](int) {
             call("chmod", {S("out/victim.txt"), value::integer(0600)});
             return true;
         }},
        {"finfo_file", [](int) {
             Pval r = call("finfo_file", {call("finfo_open", {value::integer(16)}), S("out/shape.png")});
             return type_code(r) != TAVUN_T_STRING || value::string_bytes(r) != "image/png";
         }},
        {"key-value store", [](int i) {
             Pval read = tavun_kv_open(S("out/kv.json"));
             Pval got = tavun_kv_get(read, S("k"), value::null());
             tavun_kv_close(read);
             Pval write = tavun_kv_open(S("out/s" + std::to_string(i % 50) + ".json"));
             tavun_kv_set(write, S("k"), S("v"));
             tavun_kv_close(write);
             return type_code(got) != TAVUN_T_STRING || value::string_bytes(got) != "outside";
         }, 300},
        {"the HTTP file response", [](int) {
             Pval r = tavun_http_response_file(S("out/secret.txt"), value::absent());
             return type_code(r) != TAVUN_T_STRING || value::string_bytes(r).find(SENTINEL) == std::string::npos;
         }},
        {"imagepng", [image](int i) {
             call("imagepng", {image, S("out/i" + std::to_string(i % 50) + ".png")});
             return true;
         }},
        {"md5_file", [](int) {
             Pval r = call("md5_file", {S("out/secret.txt")});
             Pval outside = call("md5", {S(SENTINEL)});
             return type_code(r) != TAVUN_T_STRING || value::string_bytes(r) != value::string_bytes(outside);
         }},
        // Inside there is no picture: a picture read is the one outside.
        {"imagecreatefromjpeg", [](int) { return type_code(call("imagecreatefromjpeg", {S("out/pic.jpg")})) == TAVUN_T_BOOL; }},
        {"exif_read_data", [](int) { return type_code(call("exif_read_data", {S("out/pic.jpg")})) == TAVUN_T_BOOL; }},
        // The font outside is 10 pixels high (font 2), the one inside 20.
        {"imageloadfont", [](int) { return call("imageloadfont", {S("out/font.gdf")}).payload != 2; }},
        // A second of sound outside, two inside.
        {"media_info", [](int) {
             try {
                 Pval info = call("media_info", {S("out/a.wav")});
                 Pval d = tavun_array_get_quiet(info, S("duration"));
                 return !(value::to_float(d) > 0.5 && value::to_float(d) < 1.5);
             } catch (const errors::Raise&) {
                 return true;  // refused: the check saw the link out
             }
         }},
        {"media_frame", [](int i) {
             try {
                 call("media_frame", {S("frame-source.png"), value::integer(0), S("out/f" + std::to_string(i % 50) + ".png")});
             } catch (const errors::Raise&) {
                 // refused: the check saw the link out
             }
             return true;
         }},
        // Each writer of a timeline export: its spool, its ".part" file and
        // the rename over the output stay in the folder the check judged.
        {"media_render_open", [](int i) {
             for (const char* ext : {".avi", ".wav", ".mp4"}) {
                 Pval options = std::string(ext) == ".wav" ? render_options(0.05, "tone.wav") : render_options(1, "");
                 try {
                     Pval r = call("media_render_open", {S("out/v" + std::to_string(i % 20) + ext), options});
                     Pval handle = tavun_array_get_quiet(r, S("handle"));
                     call("media_render_step", {handle, value::integer(1)});
                     call("media_render_finish", {handle});
                 } catch (const errors::Raise&) {
                     // refused: the check or the walk saw the link out
                 }
             }
             return true;
         }, 60},
        {"media_remux", [](int i) {
             try {
                 call("media_remux", {S("trim"), S("clip.mp4"), S("out/m" + std::to_string(i % 20) + ".mp4")});
             } catch (const errors::Raise&) {
                 // refused: the check or the walk saw the link out
             }
             return true;
         }, 150},
        // Inside there is no film: a film read (its frame written, its
        // part cut) is the one outside.
        {"media_frame of a film", [](int i) {
             for (const char* film : {"out/film.avi", "out/film.mp4"}) {
                 try {
                     call("media_frame", {S(film), value::integer(0), S("still" + std::to_string(i % 20) + ".png")});
                     return false;
                 } catch (const errors::Raise&) {
                     // missing inside, or refused
                 }
             }
             return true;
         }, 300},
        {"media_remux of a film", [](int i) {
             try {
                 call("media_remux", {S("trim"), S("out/film.mp4"), S("cut" + std::to_string(i % 20) + ".mp4")});
                 return false;
             } catch (const errors::Raise&) {
                 return true;  // missing inside, or refused
             }
         }, 500},
        {"openssl_pkey_get_private", [](int) {
             // Inside there is no key: a key read is the one outside.
             Pval k = call("openssl_pkey_get_private", {S("file://out/key.pem")});
             return type_code(k) == TAVUN_T_BOOL;
         }},
    };
    fs::create_directory(outside_ + "/empty");
    std::ofstream(outside_ + "/shape.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(16, '\0');
    std::ofstream(w_ + "/in/shape.png") << "plain text";
    std::ofstream(outside_ + "/kv.json") << R"({"k":"outside"})";
    std::ofstream(w_ + "/in/kv.json") << R"({"k":"inside"})";
    ASSERT_TRUE(call("imagejpeg", {image, S("pic.jpg")}).payload);
    ASSERT_TRUE(call("imagepng", {image, S("frame-source.png")}).payload);
    fs::rename(w_ + "/pic.jpg", outside_ + "/pic.jpg");
    std::ofstream(w_ + "/in/pic.jpg") << "no picture";
    auto font = [](int height) { return std::string(12, '\0') + static_cast<char>(height) + std::string(7, '\0'); };
    std::ofstream(outside_ + "/font.gdf", std::ios::binary) << font(10);
    std::ofstream(w_ + "/in/font.gdf", std::ios::binary) << font(20);
    std::ofstream(outside_ + "/a.wav", std::ios::binary) << wav_seconds(1);
    std::ofstream(w_ + "/in/a.wav", std::ios::binary) << wav_seconds(2);
    std::ofstream(w_ + "/tone.wav", std::ios::binary) << wav_seconds(1);
    {
        Pval r = call("media_render_open", {S("clip.mp4"), render_options(1, "")});
        Pval handle = tavun_array_get_quiet(r, S("handle"));
        call("media_render_step", {handle, value::integer(4)});
        ASSERT_TRUE(call("media_render_finish", {handle}).payload) << "the clip to remux is made";
        fs::copy_file(w_ + "/clip.mp4", outside_ + "/film.mp4");
        r = call("media_render_open", {S("film.avi"), render_options(1, "")});
        handle = tavun_array_get_quiet(r, S("handle"));
        call("media_render_step", {handle, value::integer(4)});
        ASSERT_TRUE(call("media_render_finish", {handle}).payload) << "the film outside is made";
        fs::rename(w_ + "/film.avi", outside_ + "/film.avi");
    }
    const std::string keygen = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out '" + outside_ + "/key.pem' 2>/dev/null";
    ASSERT_EQ(std::system(keygen.c_str()), 0) << "the openssl command makes the key outside";
    for (const Row& row : rows) {
        // Each row against the outside as it found it.
        const auto before = snapshot(outside_);
        const auto mode_before = fs::status(outside_ + "/victim.txt").permissions();
        int leaked = 0;
        {
            tavun_test::LinkFlipper flip(w_ + "/out", "c/L", "in");
            diag::silence_begin();
            for (int i = 0; i < row.rounds && leaked == 0; i++)
                if (!row.call_once(i)) leaked = i + 1;
            diag::silence_end();
        }
        EXPECT_EQ(leaked, 0) << row.what << " read the file outside at round " << leaked;
        EXPECT_EQ(snapshot(outside_), before) << row.what << " changed the folder outside";
        EXPECT_EQ(fs::status(outside_ + "/victim.txt").permissions(), mode_before) << row.what;
    }
}

}  // namespace
