// Shared support of the package tests: a ZIP builder of the tests' own
// (independent of the writer under test), packages made of it, and calls
// whose exception message is the result.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client_api/api_test.h"

namespace apps_test {

using namespace api_test;

inline std::string sh(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
inline std::string sha256_hex(const std::string& bytes) { return text(tavun_fn_hash(S("sha256"), S(bytes), tavun_pval_bool(false))); }
inline uint32_t crc32_of(const std::string& bytes) {
    return static_cast<uint32_t>(std::stoul(text(tavun_fn_hash(S("crc32b"), S(bytes), tavun_pval_bool(false))), nullptr, 16));
}
inline int mode_of(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The JSON result of a call, or the class and message of what it threw
// ("RuntimeException: Package missing").
template <class F>
std::string outcome(F&& call) {
    std::string got;
    Try t;
    TAVUN_TRY(t) {
        got = json(call());
        t.close();
    } else {
        Pval e = t.caught();
        got = text(tavun_fn_get_class(e)) + ": " + text(tavun_exception_get_message(e));
    }
    return got;
}

// One ZIP entry as the test builds it, and the fields it may bend.
struct Entry {
    std::string name;
    std::string data;
    uint16_t method = 0, flags = 0, extra = 0;
    bool bad_crc = false;
};
struct ZipShape {
    uint16_t made_by = 20;
    uint32_t external = 0;
    std::string comment;
    std::string trailing;
};
inline void put16(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}
// A stored ZIP of the entries, laid out as the package format says.
inline std::string zip_bytes(const std::vector<Entry>& entries, const ZipShape& shape = {}) {
    std::string out, central;
    for (const Entry& e : entries) {
        const uint32_t offset = static_cast<uint32_t>(out.size());
        const uint32_t crc = crc32_of(e.data) ^ (e.bad_crc ? 1u : 0u);
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, e.flags);
        put16(out, e.method);
        put16(out, 0);
        put16(out, 33);
        put32(out, crc);
        put32(out, static_cast<uint32_t>(e.data.size()));
        put32(out, static_cast<uint32_t>(e.data.size()));
        put16(out, static_cast<uint32_t>(e.name.size()));
        put16(out, e.extra ? 4 : 0);
        out += e.name;
        if (e.extra) out += std::string("\x01\x02\x00\x00", 4);
        out += e.data;
        put32(central, 0x02014b50);
        put16(central, shape.made_by);
        put16(central, 20);
        put16(central, e.flags);
        put16(central, e.method);
        put16(central, 0);
        put16(central, 33);
        put32(central, crc);
        put32(central, static_cast<uint32_t>(e.data.size()));
        put32(central, static_cast<uint32_t>(e.data.size()));
        put16(central, static_cast<uint32_t>(e.name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, shape.external);
        put32(central, offset);
        central += e.name;
    }
    const uint32_t directory_offset = static_cast<uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<uint32_t>(entries.size()));
    put16(out, static_cast<uint32_t>(entries.size()));
    put32(out, static_cast<uint32_t>(central.size()));
    put32(out, directory_offset);
    put16(out, static_cast<uint32_t>(shape.comment.size()));
    out += shape.comment + shape.trailing;
    return out;
}

// A payload file of a package: its payload path and bytes.
struct Payload {
    std::string path;
    std::string data;
};
// The manifest JSON of the payload files: format, os, arch, entry file and
// one record per file; `extra` adds members at the end.
inline std::string manifest_json(const std::vector<Payload>& files, const std::string& entry,
                                 const std::string& extra = "") {
    std::string j = "{\"schema_version\":1,\"format\":\"tavun-app-zip-v1\",\"os\":\"linux\",\"arch\":\"x86_64\","
                    "\"entry_file\":\"" + entry + "\",\"files\":[";
    for (size_t i = 0; i < files.size(); i++) {
        if (i) j += ",";
        j += "{\"path\":\"" + files[i].path + "\",\"size\":" + std::to_string(files[i].data.size()) +
             ",\"sha256\":\"" + sha256_hex(files[i].data) + "\"}";
    }
    j += "]" + extra + "}";
    return j;
}
// The entries of a package: the manifest first, then the payload.
inline std::vector<Entry> package_entries(const std::vector<Payload>& files, const std::string& manifest) {
    std::vector<Entry> e{{"manifest.json", manifest}};
    for (const Payload& p : files) e.push_back({"payload/" + p.path, p.data});
    return e;
}

}  // namespace apps_test
