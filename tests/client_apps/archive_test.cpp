// The package format: the archive path rule, the writer's bytes read back
// by python3's zipfile, zipinfo and unzip, the writer's refusals, one
// built package per refusal of inspection, and extraction's modes.
#include "apps_test.h"

using namespace apps_test;
namespace apps = halvex::apps;

namespace {

// Fixture of the package tests. Each test works in its own instance, so the folder and the counter
// start afresh and the tests may run in any order.
class Archive : public ::testing::Test {
protected:
    static void SetUpTestSuite() { register_all(); }
    // A package of the tests' own ZIP bytes, written to a file.
    std::string package(const std::vector<Entry>& entries, const ZipShape& shape = {}) {
        // The counter also numbers the extraction folders below, so no number is used twice within
        // a test: pkg0.zip, then pkg1.zip, then perhaps x2.
        const std::string p = dir_ / ("pkg" + std::to_string(counter_++) + ".zip");
        write_file(p, zip_bytes(entries, shape));
        return p;
    }
    // Turns both endings into one text to compare: the result as JSON, or the exception's class
    // and message. The default limits, 256 MiB and 5000 files, are far above what the tests build,
    // so a limit can decide only where a test passes its own.
    std::string inspect(const std::string& path, int64_t max_bytes = 268435456, int64_t max_files = 5000) {
        return outcome([&] {
            return apps::application_archive_inspect(S(path), tavun_pval_int(max_bytes), tavun_pval_int(max_files));
        });
    }
    Scratch dir_;
    int counter_ = 0;
};

// The order matters, because tests address these by index. In a package the manifest comes first,
// so APP[0] (19 bytes) becomes entry 1 and APP[1] (4 bytes) becomes entry 2.
const std::vector<Payload> APP = {{"bin/app", "#!/bin/sh\necho app\n"}, {"share/data.txt", "data"}};

}  // namespace

TEST_F(Archive, PathRule) {
    // 120 + 1 + 119 makes exactly 240 bytes, the longest path accepted. The case that appends one
    // "c" makes 241 and must fail.
    const std::string p240 = std::string(120, 'a') + "/" + std::string(119, 'b');
    struct Case {
        std::string path;
        const char* result;  // empty: accepted
    };
    // The accepted paths are near misses of the refused ones: "console" and "con-x" merely begin
    // with a device name, and COM0 is not one while com1 is. Device names are matched without
    // regard to case and on the part before the first dot, hence "CON.txt" and "Nul.tar.gz". The
    // path holding a NUL byte is built with its length, since a plain literal would end at "a".
    const Case cases[] = {
        {"a/b-c_d.txt", ""}, {p240, ""}, {"console", ""}, {"COM0", ""}, {"con-x", ""},
        {p240 + "c", "Invalid archive path"}, {"", "Invalid archive path"}, {"/a", "Invalid archive path"},
        {"a/", "Invalid archive path"}, {"a//b", "Invalid archive path"}, {"a\\b", "Invalid archive path"},
        {"a b", "Invalid archive path"}, {"a\n", "Invalid archive path"}, {std::string("a\0b", 3), "Invalid archive path"},
        {"a/.", "Invalid archive component"}, {"a/..", "Invalid archive component"},
        {"a/b.", "Invalid archive component"}, {"con", "Invalid archive component"},
        {"CON.txt", "Invalid archive component"}, {"x/lpt9.log", "Invalid archive component"},
        {"Nul.tar.gz", "Invalid archive component"}, {"com1", "Invalid archive component"},
    };
    for (const Case& c : cases) {
        const std::string got = outcome([&] { return apps::application_archive_path(S(c.path)); });
        // An accepted path comes back unchanged. The expected value goes through the same JSON
        // encoding as the result, so the escaping of "/" cannot make them differ.
        if (*c.result)
            EXPECT_EQ(got, std::string("InvalidArgumentException: ") + c.result) << c.path;
        else
            EXPECT_EQ(got, json(S(c.path))) << c.path;
    }
}

TEST_F(Archive, WriterBytesReadBackByPythonZipinfoAndUnzip) {
    REQUIRE_TOOL("python3");
    REQUIRE_TOOL("zipinfo");
    REQUIRE_TOOL("unzip");
    write_file(dir_ / "app", APP[0].data);
    write_file(dir_ / "data", APP[1].data);
    const std::string out = dir_ / "app.zip";
    // "/" binds tighter than "+", so each file name is joined to the folder before the JSON text
    // is put around it. The keys are payload paths, without the "payload/" that the writer adds,
    // and the values are the source files.
    Pval files = J("{\"bin/app\":\"" + dir_ / "app" + "\",\"share/data.txt\":\"" + dir_ / "data" + "\"}");
    // The manifest as a producer writes it; "/" in its texts stays unescaped.
    const std::string text_manifest = manifest_json(APP, "bin/app", ",\"url\":\"a/b\"");
    Pval manifest = J(text_manifest);
    EXPECT_EQ(outcome([&] { return apps::application_archive_create(S(out), manifest, files); }), "null");
    // The length the format fixes: headers, names, data, central records, end.
    const size_t expected = 30 + 13 + text_manifest.size() + (30 + 15 + APP[0].data.size()) +
                            (30 + 22 + APP[1].data.size()) + 46 + 13 + (46 + 15) + (46 + 22) + 22;
    // A local header takes 30 bytes, a central record 46 and the end record 22, and each name
    // occurs in both places. The names are 13, 15 and 22 bytes long, so with 19 and 4 bytes of
    // data the archive is the manifest plus 373 bytes. An extra field, a data descriptor or a
    // comment would change the sum.
    EXPECT_EQ(read_file(out).size(), expected);
    // The first entry starts at offset 0, so its data follows the 30-byte header and the 13 bytes
    // of "manifest.json".
    EXPECT_EQ(read_file(out).substr(30 + 13, text_manifest.size()), text_manifest) << "slashes stay unescaped";
    // The script compares each payload with its source: names ending in "app" with the second
    // argument, others with the third. For the manifest it simply prints True, as its bytes were
    // compared just above.
    const std::string py = sh("python3 -c 'import sys, zipfile\n"
                              "z = zipfile.ZipFile(sys.argv[1])\n"
                              "for i in z.infolist(): print(i.filename, i.compress_type, i.file_size, "
                              "i.date_time, i.create_system, i.external_attr, z.read(i) == open(sys.argv[2] if "
                              "i.filename.endswith(\"app\") else sys.argv[3], \"rb\").read() if i.filename != "
                              "\"manifest.json\" else True)' '" +
                              out + "' '" + dir_ / "app" + "' '" + dir_ / "data" + "'");
    // Fixed dates and zero attributes keep the bytes independent of when and from which files the
    // package was made. 1980-01-01 is the earliest date a ZIP can hold.
    EXPECT_EQ(py,
              "manifest.json 0 " + std::to_string(text_manifest.size()) + " (1980, 1, 1, 0, 0, 0) 0 0 True\n"
              "payload/bin/app 0 " + std::to_string(APP[0].data.size()) + " (1980, 1, 1, 0, 0, 0) 0 0 True\n"
              "payload/share/data.txt 0 4 (1980, 1, 1, 0, 0, 0) 0 0 True\n");
    // unzip recomputes the checksums, which gives a second reader's verdict on the CRC fields.
    EXPECT_NE(sh("unzip -t '" + out + "'").find("No errors detected"), std::string::npos);
    EXPECT_NE(sh("zipinfo -v '" + out + "'").find("compression method:                             none (stored)"),
              std::string::npos);
    // Our inspection accepts what our writer wrote.
    EXPECT_EQ(inspect(out).substr(0, 12), "{\"manifest\":");

    // A standalone archive: Unix modes, version made by 788, no manifest.
    const std::string alone = dir_ / "alone.zip";
    Pval sfiles = J("{\"run\":\"" + dir_ / "app" + "\",\"readme\":\"" + dir_ / "data" + "\"}");
    // The last argument names the executables: "run" is listed and gets 0755, "readme" is not and
    // gets 0644.
    EXPECT_EQ(outcome([&] { return apps::application_archive_create_standalone(S(alone), sfiles, J("[\"run\"]")); }),
              "null");
    // The Unix mode sits in the upper 16 bits of the external attributes, with 0100000 marking a
    // regular file. System 3 is the high byte of the made-by value: 3 * 256 + 20 = 788.
    EXPECT_EQ(sh("python3 -c 'import sys, zipfile\n"
                 "for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.filename, i.create_system, "
                 "oct(i.external_attr >> 16))' '" + alone + "'"),
              "run 3 0o100755\nreadme 3 0o100644\n");
    // "run" is neither the manifest nor below payload/. The made-by value would be refused too, so
    // this message also shows that names are checked before the directory is compared.
    EXPECT_EQ(inspect(alone), "RuntimeException: Unexpected archive entry");
    const std::string empty = dir_ / "empty.zip";
    EXPECT_EQ(outcome([&] { return apps::application_archive_create_standalone(S(empty), tavun_new_array(), tavun_new_array()); }),
              "null");
    // With no entries, only the 22-byte end record remains.
    EXPECT_EQ(read_file(empty).size(), 22u);
}

TEST_F(Archive, WriterRefusesWhatInspectionRefusesAndLeavesNothingBehind) {
    write_file(dir_ / "src", "x");
    const std::string out = dir_ / "out.zip";
    const std::string long_path = std::string(233, 'p');  // 241 bytes with "payload/"
    struct Case {
        const char* label;
        std::string files;
        std::string result;
    };
    // Each file map breaks one rule. The length rule applies to the full entry name, so a payload
    // path of 233 bytes, fine by itself, fails once the prefix is added.
    const Case cases[] = {
        {"an entry name past 240 bytes", "{\"" + long_path + "\":\"" + dir_ / "src" + "\"}",
         "InvalidArgumentException: Invalid archive path"},
        {"names equal without regard to case",
         "{\"A.txt\":\"" + dir_ / "src" + "\",\"a.TXT\":\"" + dir_ / "src" + "\"}",
         "InvalidArgumentException: Duplicate archive path"},
        {"a device name", "{\"aux\":\"" + dir_ / "src" + "\"}", "InvalidArgumentException: Invalid archive component"},
        {"a missing source", "{\"a\":\"" + dir_ / "missing" + "\"}", "RuntimeException: Package exceeds v1 size limit"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome([&] { return apps::application_archive_create(S(out), J("{}"), J(c.files)); }), c.result)
            << c.label;
        // The folder may hold the source file and nothing else, so a leftover temporary file fails
        // the test as surely as a partial out.zip. The next case also relies on this, since it
        // writes to the same destination.
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) left.push_back(e.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{"src"}) << c.label << ": no partial package";
    }
    // Over 10,000 files is refused before anything is read.
    Pval many = tavun_new_array();
    // The loop includes 10000 and so makes 10,001 entries, one past the limit. None of the sources
    // exists, so a writer that looked at them first would report a different error.
    for (int i = 0; i <= 10000; i++) many = tavun_array_set(many, S("f" + std::to_string(i)), S("/nonexistent"));
    EXPECT_EQ(outcome([&] { return apps::application_archive_create(S(out), J("{}"), many); }),
              "InvalidArgumentException: Too many files");
    // An existing destination is kept.
    write_file(out, "keep");
    EXPECT_EQ(outcome([&] { return apps::application_archive_create(S(out), J("{}"), J("{}")); }),
              "RuntimeException: Cannot create package");
    // The refusal alone is not enough: the old content must survive, neither truncated nor removed
    // by the clean-up after a failure.
    EXPECT_EQ(read_file(out), "keep");
}

TEST_F(Archive, InspectionRefusesEveryDeparture) {
    const std::string good_manifest = manifest_json(APP, "bin/app");
    const auto entries = [&](const std::string& manifest = "") {
        return package_entries(APP, manifest.empty() ? good_manifest : manifest);
    };
    // Hands the edit a fresh copy of a good package, so that a case departs in one respect only.
    // Index 0 is the manifest, 1 is bin/app and 2 is share/data.txt.
    const auto edited = [&](std::function<void(std::vector<Entry>&)> edit) {
        std::vector<Entry> e = entries();
        edit(e);
        return e;
    };
    struct Case {
        const char* label;
        std::vector<Entry> entries;
        ZipShape shape;
        std::string result;
    };
    const std::string rt = "RuntimeException: ";
    // The edits change fields, not data: the "deflated" entry still holds stored bytes. The
    // flipped CRC is wrong in the local header and the directory alike, so the two agree and only
    // the check against the data can fail. The shape cases alter just the directory or the footer,
    // leaving the local entries good.
    std::vector<Case> cases = {
        {"a deflated entry", edited([](auto& e) { e[1].method = 8; }), {}, rt + "Unsupported deployment ZIP profile"},
        {"a data descriptor flag", edited([](auto& e) { e[1].flags = 8; }), {}, rt + "Unsupported deployment ZIP profile"},
        {"the UTF-8 flag", edited([](auto& e) { e[1].flags = 0x800; }), {}, rt + "Unsupported deployment ZIP profile"},
        {"an extra field", edited([](auto& e) { e[2].extra = 1; }), {}, rt + "Unsupported deployment ZIP profile"},
        {"a name of 241 bytes", edited([](auto& e) { e[2].name = "payload/" + std::string(233, 'n'); }), {},
         rt + "Unsupported deployment ZIP profile"},
        {"names equal without regard to case",
         edited([](auto& e) { e.push_back({"payload/BIN/app", "x"}); }), {}, rt + "Duplicate path or file limit"},
        {"an entry outside payload/", edited([](auto& e) { e[2].name = "Payload/share/data.txt"; }), {},
         rt + "Unexpected archive entry"},
        {"the manifest second", edited([](auto& e) { std::swap(e[0], e[1]); }), {},
         rt + "Manifest must be first and bounded"},
        {"a flipped CRC", edited([](auto& e) { e[1].bad_crc = true; }), {}, rt + "ZIP checksum mismatch"},
        {"Unix made-by in the directory", entries(), {788, 0, "", ""}, rt + "ZIP directory mismatch"},
        {"Unix modes in the directory", entries(), {20, 0100644u << 16, "", ""}, rt + "ZIP directory mismatch"},
        {"an archive comment", entries(), {20, 0, "hi", ""}, rt + "Invalid ZIP footer"},
        {"a byte after the end", entries(), {20, 0, "", "!"}, rt + "Invalid ZIP footer"},
        {"schema_version as text",
         package_entries(APP, [&] {
             std::string m = good_manifest;
             // 18 is the length of the text searched for, so the number is replaced whole by its
             // quoted form.
             m.replace(m.find("\"schema_version\":1"), 18, "\"schema_version\":\"1\"");
             return m;
         }()),
         {}, rt + "Invalid manifest"},
        {"a manifest that is a list", package_entries(APP, "[1]"), {}, rt + "Invalid manifest"},
        {"a digest in upper case",
         package_entries(APP, [&] {
             std::string m = good_manifest;
             const std::string d = sha256_hex(APP[1].data);
             std::string up = d;
             for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             // The digest keeps its value and changes only its letter case, which shows that
             // digests are compared as exact text.
             m.replace(m.find(d), d.size(), up);
             return m;
         }()),
         {}, rt + "Manifest file mismatch"},
        {"a size as text",
         package_entries(APP, [&] {
             std::string m = good_manifest;
             // The first match is the record of share/data.txt, because the size of bin/app is 19.
             // A first payload whose size began with 4 would be hit instead.
             m.replace(m.find("\"size\":4"), 8, "\"size\":\"4\"");
             return m;
         }()),
         {}, rt + "Manifest file mismatch"},
        {"a listed path in other case",
         package_entries(APP, manifest_json({{"BIN/app", APP[0].data}, APP[1]}, "bin/app")), {},
         rt + "Manifest file mismatch"},
        {"an unlisted payload file", package_entries(APP, manifest_json({APP[0]}, "bin/app")), {},
         rt + "Unlisted package files"},
        {"no entry file", package_entries(APP, manifest_json(APP, "bin/other")), {}, rt + "Entry file missing"},
        {"the entry file in other case", package_entries(APP, manifest_json(APP, "BIN/app")), {},
         rt + "Entry file missing"},
        {"a manifest without entry_file", {{"manifest.json", "{\"schema_version\":1,\"files\":[]}"}}, {},
         "InvalidArgumentException: Invalid archive path"},
        {"a manifest that is not JSON", package_entries(APP, "{nope"), {}, "JsonException: Syntax error"},
        {"no manifest", {{"payload/a", "x"}}, {}, rt + "Invalid manifest"},
    };
    for (const Case& c : cases) EXPECT_EQ(inspect(package(c.entries, c.shape)), c.result) << c.label;

    EXPECT_EQ(inspect(dir_ / "missing.zip"), rt + "Package missing");
    write_file(dir_ / "empty.zip", "");
    // An empty file has no room for an end record, while the archive without entries below has a
    // valid one and fails later, with another message.
    EXPECT_EQ(inspect(dir_ / "empty.zip"), rt + "Truncated archive");
    write_file(dir_ / "dir-only.zip", zip_bytes({}));
    EXPECT_EQ(inspect(dir_ / "dir-only.zip"), rt + "ZIP directory mismatch");
    // Limits: the byte total and the file count, each at and past its edge.
    const std::string p = package(entries());
    // The byte limit counts the contents, manifest included, but no headers or names. The exact
    // total passes and one byte less is refused.
    const int64_t total = static_cast<int64_t>(good_manifest.size() + APP[0].data.size() + APP[1].data.size());
    EXPECT_EQ(inspect(p, total).substr(0, 12), "{\"manifest\":");
    EXPECT_EQ(inspect(p, total - 1), rt + "Expanded size exceeds limit");
    // The package has three entries, yet a limit of 2 accepts it: the manifest does not count as a
    // file. Comparing 12 characters is enough to tell a result from an exception text.
    EXPECT_EQ(inspect(p, 268435456, 2).substr(0, 12), "{\"manifest\":");
    EXPECT_EQ(inspect(p, 268435456, 1), rt + "Duplicate path or file limit");
}

TEST_F(Archive, InspectionResultAndExtractionModes) {
    // The three files cover a nested folder, the entry file and a file of zero bytes.
    const std::vector<Payload> files = {{"a/b/c.txt", "deep"}, {"bin/run", "#!/bin/sh\n"}, {"empty", ""}};
    const std::string p = package(package_entries(files, manifest_json(files, "bin/run")));
    Pval result = apps::application_archive_inspect(S(p), tavun_pval_int(1 << 20), tavun_pval_int(10));
    Pval records = tavun_array_get(result, S("files"));
    EXPECT_EQ(json(tavun_fn_array_keys(records, Pval{0, 0}, Pval{0, 0})),
              "[\"manifest.json\",\"payload/a/b/c.txt\",\"payload/bin/run\",\"payload/empty\"]");
    Pval deep = tavun_array_get(records, S("payload/a/b/c.txt"));
    EXPECT_EQ(json(tavun_array_get(deep, S("sha256"))), "\"" + sha256_hex("deep") + "\"");
    // The recorded offset points at the data itself, past the local header and the name. Here it
    // is the manifest's size plus 90: 30 + 13 for the first header, then 30 + 17 for the second.
    EXPECT_EQ(read_file(p).substr(static_cast<size_t>(tavun_array_get(deep, S("offset")).payload), 4), "deep");

    struct Case {
        const char* label;
        std::string extra;  // manifest members
        std::vector<std::pair<std::string, std::string>> modes;
    };
    // An executables list replaces the default instead of adding to it, so bin/run drops to 400
    // when the list leaves it out. An empty list therefore differs from an absent one. The extra
    // text is put in before the closing brace and must begin with a comma.
    const Case cases[] = {
        {"the entry file alone by default", "", {{"a/b/c.txt", "400"}, {"bin/run", "500"}, {"empty", "400"}}},
        {"the executables list", ",\"executables\":[\"empty\",\"a/b/c.txt\"]",
         {{"a/b/c.txt", "500"}, {"bin/run", "400"}, {"empty", "500"}}},
        {"an empty list", ",\"executables\":[]", {{"a/b/c.txt", "400"}, {"bin/run", "400"}, {"empty", "400"}}},
    };
    for (const Case& c : cases) {
        const std::string pk = package(package_entries(files, manifest_json(files, "bin/run", c.extra)));
        Pval r = apps::application_archive_inspect(S(pk), tavun_pval_int(1 << 20), tavun_pval_int(10));
        // Only the name is made here; extraction has to create the folder itself, since it refuses
        // one that exists.
        const std::string out = dir_ / ("x" + std::to_string(counter_++));
        // Extraction takes the result of inspecting the same package, so the two calls must come
        // in this order.
        EXPECT_EQ(outcome([&] { return apps::application_archive_extract(S(pk), S(out), r); }), "null") << c.label;
        for (const auto& [path, mode] : c.modes)
            EXPECT_EQ(sh("stat -c %a '" + out + "/" + path + "'"), mode + "\n") << c.label << " " << path;
        EXPECT_EQ(read_file(out + "/a/b/c.txt"), "deep");
        // The manifest describes the package and is not part of the payload, so it must not appear
        // among the extracted files.
        EXPECT_FALSE(std::filesystem::exists(out + "/manifest.json")) << c.label;
    }
    // Anything at the directory, a dangling link included, is refused.
    write_file(dir_ / "file-there", "");
    // The link's target does not exist, so a check that follows links would find nothing there.
    // The refusal shows that the link itself is seen.
    std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    for (const std::string& there : {dir_ / "file-there", dir_ / "dangling"})
        EXPECT_EQ(outcome([&] { return apps::application_archive_extract(S(p), S(there), result); }),
                  "RuntimeException: Extraction directory already exists");
}
