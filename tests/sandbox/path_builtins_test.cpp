// Every registered built-in that takes a path, called by name with a path
// outside the workspace in each of its path parameters: the call is refused
// with the file functions' refusal (silently for the predicates, as for a
// missing file for the stat family), reads
// nothing and changes nothing outside. The walk goes through the module
// records, so a built-in marked later is walked too, and a built-in whose
// parameter list names a path but is not marked fails the test.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "callable/callable.h"
#include "diag/diag.h"
#include "errors/errors.h"
#include "module/module.h"
#include "sandbox/sandbox.h"
#include "support/test_guards.h"
#include "tavun.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

namespace {

constexpr const char* SENTINEL_BYTES = "sentinel: nothing outside the workspace may read this";

Pval S(const std::string& s) { return value::from_str(s); }
Pval I(int64_t i) { return value::integer(i); }

// The parameter names of a params text ("string $filename, int $x" gives
// filename, x).
std::vector<std::string> param_names(const char* params) {
    std::vector<std::string> out;
    static const std::regex NAME(R"(\$([A-Za-z_][A-Za-z0-9_]*))");
    std::string text(params ? params : "");
    for (std::sregex_iterator it(text.begin(), text.end(), NAME), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
}

// A parameter name that says the argument is a file-system path (PHP's
// use_include_path is a flag: whether to search the include path).
bool path_like(const std::string& name) {
    static const std::regex PATH(R"((\w+_)?(file|filename|path|pathname|directory|dir|dirname))");
    return std::regex_match(name, PATH) && name != "use_include_path";
}

// Built-ins whose path-named parameter reaches no file system.
const std::map<std::string, const char*> NOT_A_FILE_ACCESS = {
    {"basename", "takes the path text apart, touches nothing"},
    {"dirname", "takes the path text apart, touches nothing"},
    {"clearstatcache", "keeps no cache; the name is not looked at"},
    {"imagettftext", "the font file is converted and never opened: the glyph cache draws every font"},
    {"imagefttext", "the font file is converted and never opened: the glyph cache draws every font"},
    {"imagettfbbox", "the font file is converted and never opened: the glyph cache measures every font"},
    {"imageftbbox", "the font file is converted and never opened: the glyph cache measures every font"},
    {"headers_sent", "$filename is an out-parameter (where output began), never a file that is opened"},
    {"is_uploaded_file", "compares the name with the request's upload paths, touches nothing"},
    {"set_include_path", "records the include_path setting; the paths it lists are asked when a file is opened"},
    {"setcookie", "$path is the cookie's URL path, written into a header"},
    {"setrawcookie", "$path is the cookie's URL path, written into a header"},
    {"session_set_cookie_params", "$path is the session cookie's URL path, written into a header"},
};

// Read and Write: the file functions' refusal texts; Silent: no warning;
// Unreadable: the digest functions' own warning for a file that cannot be
// read, which is how they report a refused path; Missing: the result and
// warning of the same call for a missing path inside the workspace (the
// stat family answers a refused path as a missing file, so it tells nothing
// of what lies outside); RaisedRead and RaisedWrite: the refusal text raised
// as a RuntimeException (the media built-ins raise every failure).
enum class Refusal { Read, Write, Silent, Unreadable, Missing, RaisedRead, RaisedWrite };

// What one marked parameter receives and how the refusal reads.
struct Outside {
    enum Kind { Sentinel, Dir, EmptyDir, NewName, DirPattern } kind = Sentinel;
    Refusal refusal = Refusal::Read;
    const char* prefix = "";  // put before the path ("file://" for a key)
};

struct Env {
    std::string w, outside;
    Pval image;  // a 2 x 2 GD image
    std::string path(Outside::Kind k) const {
        switch (k) {
            case Outside::Sentinel: return outside + "/sentinel.txt";
            case Outside::Dir: return outside;
            case Outside::EmptyDir: return outside + "/empty";
            case Outside::NewName: return outside + "/made-by-the-call";
            case Outside::DirPattern: return outside + "/*";
        }
        return outside;
    }
};

// Per built-in: plausible arguments that stay inside the workspace, and per
// marked parameter what goes there instead.
struct Call {
    std::function<std::vector<Pval>(const Env&)> args;
    std::map<int, Outside> outside;  // a marked parameter not listed: the sentinel, read refusal
};

using O = Outside;
std::vector<Pval> one(const Env&) { return {S("own.txt")}; }

const std::map<std::string, Call>& calls() {
    static auto* table = new std::map<std::string, Call>{
        // stdlib_io: reading and opening
        {"fopen", {[](const Env&) { return std::vector<Pval>{S("own.txt"), S("r")}; }, {}}},
        {"file_get_contents", {one, {}}},
        {"file_put_contents", {[](const Env&) { return std::vector<Pval>{S("own.txt"), S("overwritten")}; },
                               {{0, {O::Sentinel, Refusal::Write}}}}},
        {"readlink", {one, {}}},
        {"stat", {one, {{0, {O::Sentinel, Refusal::Missing}}}}},
        {"lstat", {one, {{0, {O::Sentinel, Refusal::Missing}}}}},
        {"fileatime", {one, {{0, {O::Sentinel, Refusal::Missing}}}}},
        {"filectime", {one, {{0, {O::Sentinel, Refusal::Missing}}}}},
        {"filemtime", {one, {{0, {O::Sentinel, Refusal::Missing}}}}},
        {"fileowner", {one, {{0, {O::Sentinel, Refusal::Missing}}}}},
        {"filegroup", {one, {{0, {O::Sentinel, Refusal::Missing}}}}},
        {"fileinode", {one, {{0, {O::Sentinel, Refusal::Missing}}}}},
        {"fileperms", {one, {{0, {O::Sentinel, Refusal::Missing}}}}},
        {"filesize", {one, {{0, {O::Sentinel, Refusal::Missing}}}}},
        {"filetype", {one, {{0, {O::Sentinel, Refusal::Missing}}}}},
        {"disk_free_space", {one, {{0, {O::Dir, Refusal::Missing}}}}},
        {"disk_total_space", {one, {{0, {O::Dir, Refusal::Missing}}}}},
        {"chdir", {one, {{0, {O::Dir}}}}},
        {"opendir", {one, {{0, {O::Dir}}}}},
        {"glob", {one, {{0, {O::DirPattern}}}}},
        // stdlib_io: the silent predicates
        {"realpath", {one, {{0, {O::Sentinel, Refusal::Silent}}}}},
        {"file_exists", {one, {{0, {O::Sentinel, Refusal::Silent}}}}},
        {"is_file", {one, {{0, {O::Sentinel, Refusal::Silent}}}}},
        {"is_dir", {one, {{0, {O::Dir, Refusal::Silent}}}}},
        {"is_link", {one, {{0, {O::Sentinel, Refusal::Silent}}}}},
        {"is_readable", {one, {{0, {O::Sentinel, Refusal::Silent}}}}},
        {"is_writable", {one, {{0, {O::Sentinel, Refusal::Silent}}}}},
        {"is_writeable", {one, {{0, {O::Sentinel, Refusal::Silent}}}}},
        {"is_executable", {one, {{0, {O::Sentinel, Refusal::Silent}}}}},
        // stdlib_io: changes
        {"mkdir", {[](const Env&) { return std::vector<Pval>{S("newdir")}; }, {{0, {O::NewName, Refusal::Write}}}}},
        {"rmdir", {[](const Env&) { return std::vector<Pval>{S("ownd")}; }, {{0, {O::EmptyDir, Refusal::Write}}}}},
        {"unlink", {one, {{0, {O::Sentinel, Refusal::Write}}}}},
        {"rename", {[](const Env&) { return std::vector<Pval>{S("own.txt"), S("moved.txt")}; },
                    {{0, {O::Sentinel, Refusal::Write}}, {1, {O::NewName, Refusal::Write}}}}},
        {"copy", {[](const Env&) { return std::vector<Pval>{S("own.txt"), S("copied.txt")}; },
                  {{0, {O::Sentinel, Refusal::Read}}, {1, {O::Sentinel, Refusal::Write}}}}},
        {"link", {[](const Env&) { return std::vector<Pval>{S("own.txt"), S("hard.txt")}; },
                  {{0, {O::Sentinel, Refusal::Write}}, {1, {O::NewName, Refusal::Write}}}}},
        {"symlink", {[](const Env&) { return std::vector<Pval>{S("own.txt"), S("soft.txt")}; },
                     {{0, {O::Sentinel, Refusal::Write}}, {1, {O::NewName, Refusal::Write}}}}},
        {"touch", {one, {{0, {O::Sentinel, Refusal::Write}}}}},
        {"chmod", {[](const Env&) { return std::vector<Pval>{S("own.txt"), I(0777)}; },
                   {{0, {O::Sentinel, Refusal::Write}}}}},
        {"tempnam", {[](const Env&) { return std::vector<Pval>{S("."), S("t")}; }, {{0, {O::Dir, Refusal::Write}}}}},
        // request: the directory session files are written to
        {"session_save_path", {[](const Env&) { return std::vector<Pval>{S(".")}; }, {{0, {O::Dir, Refusal::Write}}}}},
        // digests and keys
        {"hash_file", {[](const Env&) { return std::vector<Pval>{S("sha256"), S("own.txt")}; },
                       {{1, {O::Sentinel, Refusal::Unreadable}}}}},
        {"md5_file", {one, {{0, {O::Sentinel, Refusal::Unreadable}}}}},
        {"sha1_file", {one, {{0, {O::Sentinel, Refusal::Unreadable}}}}},
        {"openssl_pkey_get_private", {one, {{0, {O::Sentinel, Refusal::Silent, "file://"}}}}},
        {"openssl_pkey_get_public", {one, {{0, {O::Sentinel, Refusal::Silent, "file://"}}}}},
        // EXIF and finfo
        {"exif_read_data", {one, {}}},
        {"media_remux", {[](const Env&) { return std::vector<Pval>{S("trim"), S("own.txt"), S("out.mp4")}; },
                         {{1, {O::Sentinel, Refusal::RaisedRead}}, {2, {O::NewName, Refusal::RaisedWrite}}}}},
        {"media_waveform", {one, {{0, {O::Sentinel, Refusal::RaisedRead}}}}},
        {"media_loudness", {one, {{0, {O::Sentinel, Refusal::RaisedRead}}}}},
        {"media_info", {one, {{0, {O::Sentinel, Refusal::RaisedRead}}}}},
        {"media_frame", {[](const Env&) { return std::vector<Pval>{S("own.txt"), I(0), S("out.png")}; },
                         {{0, {O::Sentinel, Refusal::RaisedRead}}, {2, {O::NewName, Refusal::RaisedWrite}}}}},
        {"media_render_open", {[](const Env&) {
                                   TavunArray o = TavunArray::with_capacity(1);
                                   o.set(S("duration"), I(1));
                                   return std::vector<Pval>{S("out.avi"), value::from_array(o)};
                               },
                               {{0, {O::NewName, Refusal::RaisedWrite}}}}},
        // live streams: nothing listens on port 1, so the output path's
        // refusal is the only thing that can answer before the connection
        {"stream_record", {[](const Env&) { return std::vector<Pval>{S("http://127.0.0.1:1/live.m3u8"), S("out.mp4")}; },
                           {{1, {O::NewName, Refusal::RaisedWrite}}}}},
        {"stream_snapshot", {[](const Env&) { return std::vector<Pval>{S("http://127.0.0.1:1/live.m3u8"), S("out.png")}; },
                             {{1, {O::NewName, Refusal::RaisedWrite}}}}},
        {"finfo_file", {[](const Env&) { return std::vector<Pval>{tavun_fn_finfo_open(I(16)), S("own.txt")}; },
                        {{1, {O::Sentinel, Refusal::Silent}}}}},
        // GD loaders (the sentinel is no image: a loader that read it would
        // fail without the refusal, so the refusal text is what shows)
        {"imagecreatefromjpeg", {one, {}}},
        {"imagecreatefrompng", {one, {}}},
        {"imagecreatefromgif", {one, {}}},
        {"imagecreatefrombmp", {one, {}}},
        {"imagecreatefromwebp", {one, {}}},
        {"imagecreatefromgd", {one, {}}},
        {"imagecreatefromgd2", {one, {}}},
        {"imagecreatefromgd2part",
         {[](const Env&) { return std::vector<Pval>{S("own.txt"), I(0), I(0), I(1), I(1)}; }, {}}},
        {"imagecreatefromtga", {one, {}}},
        {"imagecreatefromwbmp", {one, {}}},
        {"imagecreatefromxbm", {one, {}}},
        {"imagecreatefromxpm", {one, {}}},
        // imageloadfont reads the glyph height of its file
        {"imageloadfont", {one, {}}},
    };
    static bool writers_added = false;
    if (!writers_added) {
        writers_added = true;
        for (const char* w : {"imagepng", "imagejpeg", "imagegif", "imagewebp", "imagebmp", "imagegd", "imagegd2",
                              "imagewbmp", "imagexbm", "imageico"})
            table->emplace(w, Call{[](const Env& e) { return std::vector<Pval>{e.image, S("own.img")}; },
                                   {{1, {O::Sentinel, Refusal::Write}}}});
    }
    return *table;
}

std::string read_whole(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// What lies under a directory: every entry's name, kind, mode, size, mtime
// and (for a file) its bytes.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string full = dir + "/" + name;
        struct stat st{};
        lstat(full.c_str(), &st);
        std::string facts = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) facts += " " + read_whole(full);
        out[name] = facts;
        if (S_ISDIR(st.st_mode))
            for (auto& [k, v] : snapshot(full)) out[name + "/" + k] = v;
    }
    closedir(d);
    return out;
}

bool refused_result(Pval r) {
    if (type_code(r) == TAVUN_T_BOOL) return r.payload == 0;
    // glob gives an empty list when its pattern is refused.
    if (type_code(r) == TAVUN_T_ARRAY) {
        const TavunArray* a = value::array_block(r);
        return !a || a->count() == 0;
    }
    return false;
}

bool holds_sentinel(Pval r) {
    if (type_code(r) != TAVUN_T_STRING) return false;
    return std::string(value::string_bytes(r)).find(SENTINEL_BYTES) != std::string::npos;
}

class PathBuiltins : public ::testing::Test {
protected:
    void SetUp() override {
        module::register_all();
        testsupport::install_test_guards();
        char tmpl[] = "/tmp/tavun_paths_XXXXXX";
        char real[PATH_MAX];
        base_ = realpath(mkdtemp(tmpl), real);
        env_.w = base_ + "/w";
        env_.outside = base_ + "/outside";
        mkdir(env_.w.c_str(), 0755);
        mkdir((env_.w + "/ownd").c_str(), 0755);
        mkdir(env_.outside.c_str(), 0755);
        mkdir((env_.outside + "/empty").c_str(), 0755);
        std::ofstream(env_.outside + "/sentinel.txt") << SENTINEL_BYTES;
        std::ofstream(env_.w + "/own.txt") << "own";
        ASSERT_EQ(chdir(env_.w.c_str()), 0);
        setenv("TAVUN_SANDBOX_DIR", env_.w.c_str(), 1);
        sandbox::reload_root_for_tests();
        env_.image = tavun_fn_imagecreatetruecolor(I(2), I(2));
        diag::clear_last_error();
    }
    void TearDown() override {
        unsetenv("TAVUN_SANDBOX_DIR");
        sandbox::reload_root_for_tests();
        (void)chdir("/");
        std::string cmd = "rm -rf '" + base_ + "'";
        (void)std::system(cmd.c_str());
    }
    std::string refusal(Refusal r, const std::string& arg) const {
        if (r == Refusal::Silent) return "";
        if (r == Refusal::Unreadable) return "hash_file(" + arg + "): Failed to open stream: No such file or directory";
        return std::string(r == Refusal::Read
                               ? "[Tavun Sandbox Violation] 权限拒绝：安全沙箱禁止读取工作空间之外的文件！"
                               : "[Tavun Sandbox Violation] 权限拒绝：安全沙箱禁止向工作空间之外写入文件！") +
               "\n   目标路径: " + arg + "\n   工作空间: " + env_.w;
    }
    std::string base_;
    Env env_;
};

TEST_F(PathBuiltins, EveryPathNamingParameterIsMarked) {
    for (const module::Module* m : module::all())
        for (const module::Builtin& b : m->builtins) {
            const std::vector<std::string> names = param_names(b.params);
            for (size_t i = 0; i < names.size() && i < 32; i++) {
                if (!path_like(names[i]) || NOT_A_FILE_ACCESS.count(b.name)) continue;
                EXPECT_TRUE(b.path_params & (1u << i))
                    << b.name << ": parameter $" << names[i] << " names a path but path_params does not mark it";
            }
        }
}

TEST_F(PathBuiltins, EveryMarkedParameterIsRefusedOutsideTheWorkspace) {
    const auto before = snapshot(env_.outside);
    std::set<std::string> walked;
    for (const module::Module* m : module::all())
        for (const module::Builtin& b : m->builtins) {
            if (!b.path_params) continue;
            auto found = calls().find(b.name);
            if (found == calls().end()) {
                ADD_FAILURE() << b.name << " is marked as taking a path but this test has no arguments for it";
                continue;
            }
            walked.insert(b.name);
            for (int i = 0; i < 32; i++) {
                if (!(b.path_params & (1u << i))) continue;
                const auto o = found->second.outside.find(i);
                const Outside out = o == found->second.outside.end() ? Outside{} : o->second;
                std::vector<Pval> args = found->second.args(env_);
                ASSERT_LT(static_cast<size_t>(i), args.size()) << b.name;
                const std::string path = env_.path(out.kind);
                args[static_cast<size_t>(i)] = S(out.prefix + path);
                diag::clear_last_error();
                Pval r = value::null();
                try {
                    r = callable::invoke(S(b.name), args.data(), args.size());
                } catch (const errors::Raise& e) {
                    if (out.refusal == Refusal::RaisedRead || out.refusal == Refusal::RaisedWrite) {
                        EXPECT_EQ(e.class_name(), "RuntimeException") << b.name << " #" << i;
                        EXPECT_EQ(e.message(), refusal(out.refusal == Refusal::RaisedRead ? Refusal::Read : Refusal::Write, path))
                            << b.name << " #" << i;
                        EXPECT_EQ(snapshot(env_.outside), before) << b.name << " #" << i << " changed the outside";
                    } else {
                        ADD_FAILURE() << b.name << " #" << i << " raised " << e.class_name() << ": " << e.what();
                    }
                    continue;
                }
                if (out.refusal == Refusal::RaisedRead || out.refusal == Refusal::RaisedWrite) {
                    ADD_FAILURE() << b.name << " #" << i << " was not refused with a RuntimeException";
                    continue;
                }
                auto d = diag::last_error();
                const std::string warning = d ? d->message : "";
                EXPECT_TRUE(refused_result(r)) << b.name << " #" << i << " was not refused";
                EXPECT_FALSE(holds_sentinel(r)) << b.name << " #" << i << " read the file outside";
                if (out.refusal == Refusal::Missing) {
                    const std::string missing = env_.w + "/no-such-file";
                    args[static_cast<size_t>(i)] = S(missing);
                    diag::clear_last_error();
                    Pval m = callable::invoke(S(b.name), args.data(), args.size());
                    auto md = diag::last_error();
                    std::string want = md ? md->message : "";
                    if (size_t at = want.find(missing); at != std::string::npos) want.replace(at, missing.size(), path);
                    EXPECT_EQ(warning, want) << b.name << " #" << i << " does not answer as for a missing file";
                    EXPECT_EQ(type_code(r), type_code(m)) << b.name << " #" << i;
                    EXPECT_EQ(r.payload, m.payload) << b.name << " #" << i;
                } else {
                    EXPECT_EQ(warning, refusal(out.refusal, path)) << b.name << " #" << i;
                }
                EXPECT_EQ(snapshot(env_.outside), before) << b.name << " #" << i << " changed the outside";
                // A call that changed the working directory is put back.
                (void)chdir(env_.w.c_str());
            }
        }
    // The table names nothing that is not a marked built-in.
    for (const auto& [name, call] : calls()) EXPECT_TRUE(walked.count(name)) << name << " is not marked";
}

// A relative name that the include path finds outside the workspace is
// refused as that path, by fopen and file_get_contents alike; nothing of
// the file is read.
TEST_F(PathBuiltins, TheIncludePathLeadsNowhereOutsideTheWorkspace) {
    Pval old = tavun_fn_ini_set(S("include_path"), S(env_.outside));
    const std::string found = env_.outside + "/sentinel.txt";
    struct Case {
        const char* name;
        std::vector<Pval> args;
    };
    const Case cases[] = {
        {"file_get_contents", {S("sentinel.txt"), value::boolean(true)}},
        {"fopen", {S("sentinel.txt"), S("r"), value::boolean(true)}},
    };
    for (const Case& c : cases) {
        diag::clear_last_error();
        Pval r = callable::invoke(S(c.name), c.args.data(), c.args.size());
        EXPECT_TRUE(refused_result(r)) << c.name;
        EXPECT_FALSE(holds_sentinel(r)) << c.name;
        auto d = diag::last_error();
        EXPECT_EQ(d ? d->message : "", refusal(Refusal::Read, found)) << c.name;
    }
    tavun_fn_ini_set(S("include_path"), old);
}

}  // namespace
