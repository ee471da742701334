// The ZipArchive class: methods, properties and status codes against
// php-cli 8.2 with its zip extension (departures marked with their
// reasons), extractTo's refusals, close's temporary-file-and-rename write
// with its failures (a full tmpfs, a rename that cannot happen), the
// sandbox, and what becomes of an instance collected with unsaved changes.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <functional>
#include <random>
#include <variant>

#include "callable/callable.h"
#include "diag/diag.h"
#include "dump/dump.h"
#include "errors/errors.h"
#include "gcheap/heap_fixture.h"
#include "objects/introspect.h"
#include "objects/object.h"
#include "sandbox/sandbox.h"
#include "support.h"
#include "tavun.h"
#include "value/array.h"
#include "value/pval.h"
#include "zip/zip.h"
#include "zip/zip_archive.h"

using namespace tavun;
using namespace ziptest;

namespace {

// An argument of a step, written once for both sides.
struct Arg {
    std::variant<int64_t, std::string, std::nullptr_t, std::vector<std::string>> v;
    Arg(int i) : v(int64_t{i}) {}
    Arg(const char* s) : v(std::string(s)) {}
    Arg(std::nullptr_t) : v(nullptr) {}
    Arg(std::vector<std::string> l) : v(std::move(l)) {}

    std::string php() const {
        if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
        if (auto* s = std::get_if<std::string>(&v)) return "hex2bin('" + hex(*s) + "')";
        if (std::holds_alternative<std::nullptr_t>(v)) return "null";
        std::string out = "[";
        for (const auto& s : std::get<std::vector<std::string>>(v)) out += "hex2bin('" + hex(s) + "'),";
        return out + "]";
    }
    Pval ours() const {
        if (auto* i = std::get_if<int64_t>(&v)) return value::integer(*i);
        if (auto* s = std::get_if<std::string>(&v)) return value::from_str(*s);
        if (std::holds_alternative<std::nullptr_t>(v)) return value::null();
        std::vector<Pval> items;
        for (const auto& s : std::get<std::vector<std::string>>(v)) items.push_back(value::from_str(s));
        return value::list_from_values(std::move(items));
    }
    static std::string hex(const std::string& s) {
        static const char* d = "0123456789abcdef";
        std::string out;
        for (unsigned char c : s) {
            out.push_back(d[c >> 4]);
            out.push_back(d[c & 15]);
        }
        return out;
    }
};

std::string render(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_BOOL: return v.payload ? "true" : "false";
        case TAVUN_T_INT: return "int(" + std::to_string(static_cast<int64_t>(v.payload)) + ")";
        case TAVUN_T_STRING: return "str(" + Arg::hex(std::string(value::string_bytes(v))) + ")";
        case TAVUN_T_NULL: return "null";
        case TAVUN_T_ARRAY: {
            std::string out = "array(";
            bool first = true;
            if (v.payload)
                for (const auto& e : value::array_block(v)->entries) {
                    if (!first) out += ",";
                    first = false;
                    out += (type_code(e.key) == TAVUN_T_INT ? std::to_string(static_cast<int64_t>(e.key.payload))
                                                             : std::string(value::string_bytes(e.key))) +
                           "=" + render(e.value);
                }
            return out + ")";
        }
        default: return "type" + std::to_string(type_code(v));
    }
}

const char* PHP_RENDER = R"PHP(
function r($v) {
    if (is_bool($v)) return $v ? 'true' : 'false';
    if (is_int($v)) return "int($v)";
    if (is_string($v)) return 'str(' . bin2hex($v) . ')';
    if ($v === null) return 'null';
    if (is_array($v)) { $o = []; foreach ($v as $k => $x) $o[] = "$k=" . r($x); return 'array(' . implode(',', $o) . ')'; }
    return gettype($v);
}
function st($z) {
    try { $t = $z->getStatusString(); } catch (Throwable $e) { $t = 'throw'; }
    return 'numFiles=' . $z->numFiles . ' status=' . $z->status . ' sys=' . $z->statusSys .
        ' text=' . $t . ' filename=' . str_replace($GLOBALS['top'], '<dir>', $z->filename) . ' lastId=' . $z->lastId;
}
function ex($p) { clearstatcache(); return file_exists($p) ? 'size=' . filesize($p) : 'missing'; }
)PHP";

struct Step {
    // "@exists" checks a file, "@islink" whether a path is a symbolic link,
    // "@mkdir" makes a directory, "@chdir" changes the working directory
    // (relative to the fixtures' one), instead of calling a method.
    std::string method;
    std::vector<Arg> args;
    // A deliberate difference from php-cli: the reason, and our output
    // (result line, then state line) where it differs.
    const char* departure = nullptr;
    const char* ours = nullptr;
};

class Ours {
public:
    explicit Ours(const std::string& dir) : dir_(dir) {
        z_ = zip::construct(nullptr, 0);
        roots_[0] = z_;
    }
    std::string step(const Step& s) {
        if (s.method == "@exists") {
            std::string p = dir_ + "/" + std::get<std::string>(s.args[0].v);
            struct stat st;
            return ::stat(p.c_str(), &st) == 0 ? "size=" + std::to_string(st.st_size) : "missing";
        }
        if (s.method == "@mkdir") {
            fs::create_directories(dir_ + "/" + std::get<std::string>(s.args[0].v));
            return "made";
        }
        if (s.method == "@chdir") return ::chdir((dir_ + "/" + std::get<std::string>(s.args[0].v)).c_str()) == 0 ? "moved" : "stuck";
        if (s.method == "@islink") {
            struct stat st;
            std::string p = dir_ + "/" + std::get<std::string>(s.args[0].v);
            return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? "link" : "not";
        }
        std::vector<Pval> args;
        for (const Arg& a : s.args) args.push_back(a.ours());
        std::string result;
        try {
            result = render(zip::call_method(z_, s.method.data(), s.method.size(), args.data(),
                                             static_cast<uint32_t>(args.size())));
        } catch (const errors::Raise& e) {
            result = "throw(" + e.class_name() + ":" + e.message() + ")";
        }
        return result + "\n" + state();
    }
    std::string state() {
        auto prop = [&](const char* n) { return objects::get_named(z_, n); };
        Pval tv = zip::call_method(z_, "getStatusString", 15, nullptr, 0);
        std::string text(value::string_bytes(tv));
        Pval fv = prop("filename");
        std::string filename(value::string_bytes(fv));
        char real[PATH_MAX];
        std::string canonical_dir = ::realpath(dir_.c_str(), real) ? real : dir_;
        if (filename.rfind(canonical_dir, 0) == 0) filename = "<dir>" + filename.substr(canonical_dir.size());
        return "numFiles=" + std::to_string(static_cast<int64_t>(prop("numFiles").payload)) +
               " status=" + std::to_string(static_cast<int64_t>(prop("status").payload)) +
               " sys=" + std::to_string(static_cast<int64_t>(prop("statusSys").payload)) + " text=" + text +
               " filename=" + filename + " lastId=" + std::to_string(static_cast<int64_t>(prop("lastId").payload));
    }
    Pval object() const { return z_; }

private:
    std::string dir_;
    Pval z_;
    Pval roots_[1];
};

std::string php_lines(const std::string& dir, const std::vector<Step>& steps) {
    std::string script = "<?php\n" + std::string(PHP_RENDER) + "chdir('" + dir + "');\n$top = getcwd();\n$z = new ZipArchive;\n";
    for (const Step& s : steps) {
        if (s.method == "@exists") {
            script += "echo ex(" + s.args[0].php() + "), \"\\n\";\n";
            continue;
        }
        if (s.method == "@mkdir") {
            script += "mkdir(" + s.args[0].php() + ", 0777, true); echo \"made\\n\";\n";
            continue;
        }
        if (s.method == "@chdir") {
            script += "echo chdir($top . '/' . " + s.args[0].php() + ") ? \"moved\\n\" : \"stuck\\n\";\n";
            continue;
        }
        if (s.method == "@islink") {
            script += "echo is_link(" + s.args[0].php() + ") ? \"link\\n\" : \"not\\n\";\n";
            continue;
        }
        std::string args;
        for (const Arg& a : s.args) args += (args.empty() ? "" : ", ") + a.php();
        script += "try { $r = r($z->" + s.method + "(" + args +
                  ")); } catch (Throwable $e) { $r = 'throw(' . get_class($e) . ':' . $e->getMessage() . ')'; }\n"
                  "echo $r, \"\\n\", st($z), \"\\n\";\n";
    }
    spit(dir + "/script.php", script);
    return run("TZ=Asia/Shanghai php -d date.timezone=Asia/Shanghai -d error_reporting=0 " + dir + "/script.php 2>/dev/null");
}

std::vector<std::string> split_steps(const std::string& out, const std::vector<Step>& steps) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        if (nl == std::string::npos) nl = out.size();
        lines.push_back(out.substr(pos, nl - pos));
        pos = nl + 1;
    }
    std::vector<std::string> per;
    size_t i = 0;
    for (const Step& s : steps) {
        size_t n = s.method[0] == '@' ? 1 : 2;
        std::string joined;
        for (size_t k = 0; k < n && i < lines.size(); ++k, ++i) joined += (k ? "\n" : "") + lines[i];
        per.push_back(joined);
    }
    return per;
}

// The fixture archives, written by python3's zipfile so that both sides
// read the same bytes: in.zip with a stored and a deflated member, crc.zip
// with a damaged CRC-32, tab.zip with a tab in a member's name, big.zip
// whose first member records 600 MiB, corrupt.zip whose second member's
// deflated data is damaged, linkdest/ holding links out of itself (one
// dangling, two in a loop) with links.zip and loop.zip to extract there,
// nul.zip with a NUL in a name, links named .zip (dangle.zip naming a
// file not yet made, deep.zip one in a missing directory, loopa.zip and
// loopb.zip naming each other), and a plain text file.
void make_fixtures(const std::string& dir) {
    spit(dir + "/t.txt", "just text\n");
    std::string script =
        "import zipfile,sys,os\n"
        "os.chdir(sys.argv[1])\n"
        "z=zipfile.ZipFile('in.zip','w')\n"
        "z.writestr(zipfile.ZipInfo('a.txt',(2021,5,6,7,8,10)),'alpha',compress_type=zipfile.ZIP_STORED)\n"
        "z.writestr(zipfile.ZipInfo('b/c.txt',(2022,1,2,3,4,6)),'gamma '*40,compress_type=zipfile.ZIP_DEFLATED)\n"
        "z.close()\n"
        "b=bytearray(open('in.zip','rb').read())\n"
        "i=b.rfind(b'PK\\x01\\x02')\n"
        "b[i+16]^=1\n"
        "open('crc.zip','wb').write(bytes(b))\n"
        "z=zipfile.ZipFile('tab.zip','w')\n"
        "z.writestr('a\\tb.txt','tab')\n"
        "z.close()\n"
        "z=zipfile.ZipFile('big.zip','w')\n"
        "z.writestr('big','z'*5000,compress_type=zipfile.ZIP_DEFLATED)\n"
        "z.writestr('small','s')\n"
        "z.close()\n"
        "b=bytearray(open('big.zip','rb').read())\n"
        "i=b.find(b'PK\\x01\\x02')\n"
        "b[i+24:i+28]=(600<<20).to_bytes(4,'little')\n"
        "b[22:26]=(600<<20).to_bytes(4,'little')\n"
        "open('big.zip','wb').write(bytes(b))\n"
        "z=zipfile.ZipFile('corrupt.zip','w')\n"
        "z.writestr('good','good '*50,compress_type=zipfile.ZIP_DEFLATED)\n"
        "z.writestr('bad','x'*3000,compress_type=zipfile.ZIP_DEFLATED)\n"
        "z.close()\n"
        "b=bytearray(open('corrupt.zip','rb').read())\n"
        "i=b.rfind(b'PK\\x03\\x04')\n"
        "d=i+30+int.from_bytes(b[i+26:i+28],'little')\n"
        "b[d:d+4]=b'\\xff\\xff\\xff\\xff'\n"
        "open('corrupt.zip','wb').write(bytes(b))\n"
        "os.makedirs('outside'); os.makedirs('linkdest'); os.makedirs('target')\n"
        "for l,t in [('dangle.zip','target/new.zip'),('deep.zip','nodir/x.zip'),('loopa.zip','loopb.zip'),\n"
        "            ('loopb.zip','loopa.zip')]:\n"
        "    os.symlink(t,l)\n"
        "open('outside/victim','w').write('keep')\n"
        "for l,t in [('through','../outside'),('file','../outside/victim'),('deep','../outside'),\n"
        "            ('dangle','../outside/newfile'),('loop1','loop2'),('loop2','loop1')]:\n"
        "    os.symlink(t,'linkdest/'+l)\n"
        "z=zipfile.ZipFile('links.zip','w')\n"
        "for n in ['through/v2','file','deep/er/v3','dangle','t\\tb.txt','after']:\n"
        "    z.writestr(n,'pwned '+n)\n"
        "z.close()\n"
        "z=zipfile.ZipFile('loop.zip','w'); z.writestr('loop1','x'); z.writestr('after2','y'); z.close()\n"
        "z=zipfile.ZipFile('nul.zip','w'); z.writestr('aXb','x'); z.writestr('after3','y'); z.close()\n"
        "b=open('nul.zip','rb').read().replace(b'aXb',b'a\\0b')\n"
        "open('nul.zip','wb').write(b)\n";
    spit(dir + "/fix.py", script);
    run("python3 " + dir + "/fix.py " + dir);
}

}  // namespace

// The filename property of an archive opened through a link names the link,
// its directory resolved, as the class's open describes it.
const char* const LINK_NAMED =
    "filename names the link as it was given, its directory resolved (php-cli names the file the link leads to)";

TEST(ZipArchiveClass, AgainstPhpCli) {
    ZIP_REQUIRE_TOOL("php -r 'exit(extension_loaded(\"zip\") ? 0 : 1);'", "php-cli with php8.2-zip");
    ZIP_REQUIRE_TOOL("python3 -c 'import zipfile'", "python3");
    const std::vector<Step> steps = {
        {"getStatusString", {}},
        // A failed open answers its code and leaves status as it was.
        {"open", {"missing.zip"}},
        {"open", {"nodir/missing.zip"}, "a missing parent directory is a read error, 5 (php-cli answers 9)",
         "int(5)\nnumFiles=0 status=0 sys=0 text=No error filename= lastId=-1"},
        {"open", {"t.txt"}},
        {"open", {"t.txt", 2}},
        {"open", {"in.zip"}},
        {"count", {}},
        {"getFromName", {"a.txt"}},
        {"getFromName", {"zz"}},
        {"getFromIndex", {1}},
        {"getFromIndex", {-1}},
        {"getNameIndex", {0}},
        {"getNameIndex", {2}},
        {"locateName", {"A.TXT"}},
        {"locateName", {"A.TXT", 1}},
        {"statName", {"a.txt"}},
        {"statIndex", {1}},
        {"addFromString", {"a.txt", "new"}},
        {"getFromName", {"a.txt"}, "a replaced entry reads back its new content (php-cli refuses until close)",
         "str(6e6577)\nnumFiles=2 status=0 sys=0 text=No error filename=<dir>/in.zip lastId=0"},
        {"addEmptyDir", {"d"}},
        {"getNameIndex", {2}},
        {"renameName", {"b/c.txt", "b/e.txt"}},
        {"renameName", {"nope", "x"}},
        {"deleteName", {"nope"}},
        {"deleteIndex", {9}},
        {"setPassword", {"secret"}},
        {"setArchiveComment", {"ignored"}},
        {"deleteName", {"d/"}, "a deleted entry leaves numFiles at once (php-cli counts it until close)",
         "true\nnumFiles=2 status=18 sys=0 text=Invalid argument filename=<dir>/in.zip lastId=2"},
        {"close", {}},
        {"@exists", {"in.zip"}, "our writer picks its own methods; the archive's size differs", "size=212"},
        {"open", {"in.zip"}},
        {"getFromName", {"a.txt"}},
        {"getNameIndex", {1}},
        {"getFromName", {"b/e.txt"}},
        {"frobnicate", {}},
        {"close", {}},
        {"close", {}, "a second close answers false (php-cli throws ValueError)",
         "false\nnumFiles=0 status=0 sys=0 text=No error filename= lastId=2"},
        // A member with a wrong CRC-32 reads as it is found; a name found
        // keeps the last failure, one found ignoring case clears it.
        {"open", {"crc.zip"}},
        {"getFromName", {"b/c.txt"}},
        {"statName", {"b/c.txt"}},
        {"getFromName", {"zz"}},
        {"locateName", {"a.txt"}},
        {"locateName", {"A.TXT", 1}},
        {"close", {}},
        // A name with a control byte opens as it is; a member recording
        // more than a read may hold opens, and only its own read is
        // refused.
        {"open", {"tab.zip"}},
        {"getNameIndex", {0}},
        {"getFromIndex", {0}},
        {"close", {}},
        {"open", {"big.zip"}},
        {"statIndex", {0}},
        {"getFromName", {"small"}},
        {"getFromName", {"big"}, "a member recording more than the 512 MiB one read may hold is refused as too large "
         "(php-cli inflates it and finds it inconsistent)",
         "false\nnumFiles=2 status=14 sys=0 text=Malloc failure filename=<dir>/big.zip lastId=2"},
        {"close", {}},
        // A member is inflated and checked when it is read, not at open: a
        // damaged one opens and fails only its own reads.
        {"open", {"corrupt.zip"}},
        {"statIndex", {1}},
        {"getFromName", {"good"}},
        {"getFromName", {"bad"}, "a member that does not inflate answers false with a status (php-cli answers the "
         "empty string, as if the member were empty)",
         "false\nnumFiles=2 status=19 sys=0 text=Not a zip archive filename=<dir>/corrupt.zip lastId=2"},
        {"extractTo", {"corruptout"}, "a member that does not inflate stops the extraction with false (php-cli "
         "writes it as an empty file and answers true)",
         "false\nnumFiles=2 status=19 sys=0 text=Not a zip archive filename=<dir>/corrupt.zip lastId=2"},
        {"@exists", {"corruptout/good"}},
        {"close", {}},
        // extractTo writes names as they are, control bytes included, and
        // through links already in the destination: a directory link, a
        // file link (its target is rewritten), a dangling link (the file
        // it names is made) and the links stay. A loop fails the entry
        // and stops the extraction.
        {"open", {"links.zip"}},
        {"extractTo", {"linkdest"}},
        {"@exists", {"outside/victim"}},
        {"@exists", {"outside/v2"}},
        {"@exists", {"outside/er/v3"}},
        {"@exists", {"outside/newfile"}},
        {"@islink", {"linkdest/file"}},
        {"@islink", {"linkdest/dangle"}},
        {"@exists", {"linkdest/t\tb.txt"}},
        {"@exists", {"linkdest/after"}},
        {"close", {}},
        {"open", {"loop.zip"}},
        {"extractTo", {"linkdest"}},
        {"@exists", {"linkdest/after2"}},
        {"close", {}},
        {"open", {"nul.zip"}},
        {"extractTo", {"nulout"}, "a name holding a NUL stops the extraction with false (php-cli reads the NUL as "
         "a space and writes the file \"a b\"): the kernel would cut the name where the NUL stands",
         "false\nnumFiles=2 status=0 sys=0 text=No error filename=<dir>/nul.zip lastId=2"},
        {"close", {}},
        // close through a dangling link makes the file the link names and
        // keeps the link; a link into a missing directory fails to make
        // its temporary file; a loop of links opens nothing.
        {"open", {"dangle.zip", 1}, LINK_NAMED,
         "true\nnumFiles=0 status=0 sys=0 text=No error filename=<dir>/dangle.zip lastId=2"},
        {"addFromString", {"a", "through"}, LINK_NAMED,
         "true\nnumFiles=1 status=0 sys=0 text=No error filename=<dir>/dangle.zip lastId=0"},
        {"close", {}},
        {"@islink", {"dangle.zip"}},
        {"@islink", {"target/new.zip"}},
        {"open", {"target/new.zip"}},
        {"getFromName", {"a"}},
        {"close", {}},
        {"open", {"deep.zip", 1}, LINK_NAMED,
         "true\nnumFiles=0 status=0 sys=0 text=No error filename=<dir>/deep.zip lastId=0"},
        {"addFromString", {"a", "lost"}, LINK_NAMED,
         "true\nnumFiles=1 status=0 sys=0 text=No error filename=<dir>/deep.zip lastId=0"},
        {"close", {}},
        {"@islink", {"deep.zip"}},
        {"open", {"loopa.zip", 1}},
        {"open", {"loopa.zip"}},
        {"open", {"loopa.zip", 8}},
        {"@islink", {"loopa.zip"}},
        // An encrypted member opens and fails only its own reads, and is
        // kept when the archive is written again.
        {"open", {"enc.zip"}},
        {"getFromName", {"plain"}},
        {"getFromName", {"secret"}},
        {"locateName", {"plain"}},
        {"getFromIndex", {1}},
        {"extractTo", {"encout"}},
        {"@exists", {"encout/plain"}},
        {"@exists", {"encout/secret"}},
        {"setPassword", {"pw"}},
        {"getFromName", {"secret"}, "passwords are accepted and not used: an encrypted member is never read (php-cli decrypts it)",
         "false\nnumFiles=2 status=24 sys=0 text=Encryption method not supported filename=<dir>/enc.zip lastId=0"},
        {"addFromString", {"new", "n"}},  // clears the status
        {"close", {}},
        // A close whose write fails forgets the archive all the same.
        {"open", {"fail.zip", 1}},
        {"addFromString", {"one", "1"}},
        {"@mkdir", {"fail.zip/occupied"}},
        {"close", {}},
        {"getStatusString", {}},
        {"open", {"new.zip", 1}},
        {"close", {}},
        {"@exists", {"new.zip"}},
        {"open", {"new2.zip", 1}},
        {"addFromString", {"x", "y"}},
        {"addFile", {"t.txt", "copied.txt"}},
        {"addFile", {"absent.txt"}},
        {"close", {}},
        {"@exists", {"new2.zip"}},
        {"open", {"new2.zip"}},
        {"getFromName", {"copied.txt"}},
        {"extractTo", {"out", std::vector<std::string>{"x"}}},
        {"@exists", {"out/x"}},
        {"@exists", {"out/copied.txt"}},
        {"extractTo", {"out2", std::vector<std::string>{}}, "an empty list extracts nothing and succeeds (php-cli answers false)",
         "true\nnumFiles=2 status=0 sys=0 text=No error filename=<dir>/new2.zip lastId=1"},
        {"@exists", {"out2"}},
        {"close", {}},
        // lastId is the index of the entry the last add made or replaced;
        // open and close leave it (the class's table says the entry count
        // less one: php-cli's is followed, reason (b)). The path is resolved
        // at open: a chdir before close does not move the archive.
        {"open", {"in.zip"}},
        {"addFromString", {"z.txt", "z"}},
        {"addFromString", {"a.txt", "again"}},
        {"getNameIndex", {0}},
        {"renameName", {"a.txt", "r.txt"}},
        {"close", {}},
        {"open", {"moved.zip", 1}},
        {"addFromString", {"m", "m"}},
        {"@mkdir", {"sub"}},
        {"@chdir", {"sub"}},
        {"close", {}},
        {"@chdir", {""}},
        {"@exists", {"moved.zip"}},
        {"@exists", {"sub/moved.zip"}},
    };
    TempDir theirs, mine;
    // Made once and copied: members written without a time take the clock's,
    // and two writings can fall on two sides of a two-second step.
    make_fixtures(theirs.path);
    run("cp -a " + theirs.path + "/. " + mine.path + "/");
    // enc.zip: a stored member and one encrypted with the password "pw", by
    // php-cli's own writer, the same bytes on both sides.
    run("cd " + theirs.path + " && php -r '$z = new ZipArchive; $z->open(\"enc.zip\", 1);"
        " $z->addFromString(\"plain\", \"hello plain\"); $z->addFromString(\"secret\", \"hello secret\");"
        " $z->setEncryptionName(\"secret\", ZipArchive::EM_TRAD_PKWARE, \"pw\"); $z->close();'");
    ASSERT_TRUE(fs::exists(theirs / "enc.zip"));
    fs::copy_file(theirs / "enc.zip", mine / "enc.zip");
    std::vector<std::string> expected = split_steps(php_lines(theirs.path, steps), steps);
    char cwd[PATH_MAX];
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    ASSERT_EQ(::chdir(mine.path.c_str()), 0);
    Ours z(mine.path);
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        std::string got = z.step(s);
        std::string label = std::to_string(i) + " " + s.method;
        if (s.departure) {
            EXPECT_EQ(got, s.ours) << label << " (departure: " << s.departure << ")";
            EXPECT_NE(expected[i], s.ours) << label << ": php-cli now agrees; the departure is stale";
        } else {
            EXPECT_EQ(got, expected[i]) << label;
        }
    }
    ASSERT_EQ(::chdir(cwd), 0);
    // The encrypted member we wrote back still decrypts with its password.
    EXPECT_EQ(run("cd " + mine.path + " && php -r '$z = new ZipArchive; $z->open(\"enc.zip\"); $z->setPassword(\"pw\");"
                  " echo $z->numFiles, \" \", $z->getFromName(\"secret\"), \" \", $z->getFromName(\"new\");'"),
              "3 hello secret n");
}

// A ZipArchive is an object to the object model: get_class names it,
// is_object and instanceof accept it, and var_dump and print_r show its
// class and properties, as php-cli does, fresh and with an archive open;
// a clone is refused, since the archive belongs to the instance, and so is
// a write to one of its properties.
TEST(ZipArchiveClass, IsAnObjectToTheObjectModel) {
    ZIP_REQUIRE_TOOL("php -r 'exit(extension_loaded(\"zip\") ? 0 : 1);'", "php-cli with php8.2-zip");
    TempDir theirs, mine;
    const std::string script =
        "<?php\n$z = new ZipArchive;\n"
        "function show($z) { var_dump($z); print_r($z); echo \"\\n\", get_class($z), \"\\n\";\n"
        "  var_dump(is_object($z), $z instanceof ZipArchive); echo var_export($z, true), \"\\n\";\n"
        "  try { clone $z; } catch (Error $e) { echo $e->getMessage(), \"\\n\"; }\n"
        "  try { $z->numFiles = 7; } catch (Error $e) { echo $e->getMessage(), \"\\n\"; }\n"
        "  $z->extra = 'dynamic'; echo $z->extra, ' ', $z->numFiles, \"\\n\"; }\n"
        "show($z);\n$z->open('a.zip', ZipArchive::CREATE);\n$z->addFromString('x', 'y');\nshow($z);\n";
    spit(theirs / "s.php", script);
    std::string expected = run("cd " + theirs.path + " && php -d error_reporting=0 s.php 2>/dev/null");
    auto numbered = [](std::string s) {  // object numbers depend on what ran before
        for (size_t at = s.find(")#"); at != std::string::npos; at = s.find(")#", at + 2)) {
            size_t end = at + 2;
            while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
            s.replace(at + 2, end - at - 2, "N");
        }
        return s;
    };
    char cwd[PATH_MAX];
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    ASSERT_EQ(::chdir(mine.path.c_str()), 0);
    Pval r[1] = {zip::construct(nullptr, 0)};
    auto show = [](Pval z) {
        std::string out;
        dump::var_dump_into(out, z);
        dump::print_r_into(out, z);
        Pval cls = objects::get_class_builtin(z);
        out += "\n" + std::string(value::string_bytes(cls)) + "\n";
        dump::var_dump_into(out, tavun_fn_is_object(z));
        dump::var_dump_into(out, value::boolean(tavun_instanceof_pval(z, value::from_str("ZipArchive"))));
        Pval exported = dump::var_export_builtin(z, value::boolean(true));
        out += std::string(value::string_bytes(exported)) + "\n";
        try {
            objects::clone_object(z);
        } catch (const errors::Raise& e) {
            out += e.message() + "\n";
        }
        try {
            objects::set_named(z, "numFiles", value::integer(7));
        } catch (const errors::Raise& e) {
            out += e.message() + "\n";
        }
        objects::set_named(z, "extra", value::from_str("dynamic"));
        Pval extra = objects::get_named(z, "extra");
        out += std::string(value::string_bytes(extra)) + " " +
               std::to_string(static_cast<int64_t>(objects::get_named(z, "numFiles").payload)) + "\n";
        // The slot entry points never reach the block's hidden slot, which
        // names the instance's archive.
        EXPECT_EQ(type_code(tavun_object_get_prop(z.payload, z.tag, 0)), TAVUN_T_NULL);
        tavun_object_set_prop(z.payload, z.tag, 0, value::integer(12345));
        return out;
    };
    std::string got = show(r[0]);
    std::vector<Pval> open = {value::from_str("a.zip"), value::integer(1)};
    ASSERT_EQ(render(zip::call_method(r[0], "open", 4, open.data(), 2)), "true");
    std::vector<Pval> add = {value::from_str("x"), value::from_str("y")};
    zip::call_method(r[0], "addFromString", 13, add.data(), 2);
    got += show(r[0]);
    ASSERT_EQ(::chdir(cwd), 0);
    std::string canonical_mine = fs::canonical(mine.path).string(), canonical_theirs = fs::canonical(theirs.path).string();
    auto at = expected.find(canonical_theirs);
    ASSERT_NE(at, std::string::npos) << expected;
    while ((at = expected.find(canonical_theirs)) != std::string::npos) expected.replace(at, canonical_theirs.size(), "<dir>");
    while ((at = got.find(canonical_mine)) != std::string::npos) got.replace(at, canonical_mine.size(), "<dir>");
    EXPECT_EQ(numbered(got), numbered(expected));
}

// A ZipArchive serialized and unserialized is a ZipArchive with no archive,
// as php-cli makes it (reason (b): the class's table leaves unserialize to
// the object model, which gave an incomplete class): every method but open
// and getStatusString throws ValueError until an open gives it one.
TEST(ZipArchiveClass, UnserializedIsUninitialized) {
    ZIP_REQUIRE_TOOL("php -r 'exit(extension_loaded(\"zip\") ? 0 : 1);'", "php-cli with php8.2-zip");
    ZIP_REQUIRE_TOOL("python3 -c 'import zipfile'", "python3");
    TempDir theirs, mine;
    make_fixtures(theirs.path);
    run("cp -a " + theirs.path + "/. " + mine.path + "/");
    spit(theirs / "u.php",
         "<?php\n$s = serialize(new ZipArchive); echo $s, \"\\n\"; $u = unserialize($s); echo get_class($u), \"\\n\";\n"
         "foreach (['count' => [], 'close' => [], 'getFromName' => ['a.txt']] as $m => $a) {\n"
         "  try { $u->$m(...$a); echo \"$m: no throw\\n\"; } catch (Throwable $e) { echo $m, ': ', get_class($e), ' ', $e->getMessage(), \"\\n\"; } }\n"
         "echo $u->getStatusString(), ' ', $u->lastId, ' ', $u->numFiles, \"\\n\";\n"
         "var_dump($u->open('in.zip')); echo $u->count(), ' ', $u->getFromName('a.txt'), \"\\n\";\n");
    const std::string expected = run("cd " + theirs.path + " && php -d error_reporting=0 u.php 2>/dev/null");
    char cwd[PATH_MAX];
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    ASSERT_EQ(::chdir(mine.path.c_str()), 0);
    Pval keep[2];
    keep[0] = tavun_fn_serialize(zip::construct(nullptr, 0));
    std::string got = std::string(value::string_bytes(keep[0])) + "\n";
    keep[1] = tavun_fn_unserialize(keep[0]);
    Pval u = keep[1];
    auto text = [](Pval v) { return std::string(value::string_bytes(v)); };
    got += text(objects::get_class_builtin(u)) + "\n";
    auto call = [&](const char* m, std::vector<Pval> args) {
        return zip::call_method(u, m, std::strlen(m), args.data(), static_cast<uint32_t>(args.size()));
    };
    for (const char* m : {"count", "close", "getFromName"}) {
        try {
            call(m, {value::from_str("a.txt")});
            got += std::string(m) + ": no throw\n";
        } catch (const errors::Raise& e) {
            got += std::string(m) + ": " + e.class_name() + " " + e.message() + "\n";
        }
    }
    got += text(call("getStatusString", {})) + " " +
           std::to_string(static_cast<int64_t>(objects::get_named(u, "lastId").payload)) + " " +
           std::to_string(static_cast<int64_t>(objects::get_named(u, "numFiles").payload)) + "\n";
    got += (render(call("open", {value::from_str("in.zip")})) == "true" ? "bool(true)\n" : "bool(false)\n");
    got += std::to_string(static_cast<int64_t>(call("count", {}).payload)) + " " +
           text(call("getFromName", {value::from_str("a.txt")})) + "\n";
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(got, expected);
}
