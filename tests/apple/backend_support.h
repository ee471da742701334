// Shared fixture of the device backend tests: the bridge fixture, a device
// target of the test thread (real devices, not virtual), the recording
// script callbacks, value builders, and stand-in system commands on PATH
// that keep their last argument list and answer as a test says.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "apple/apple_support.h"
#include "device/apple/fake/device_fakes.h"
#include "device/device_support.h"
#include "value/array.h"

namespace appletest {

using devtest::t_calls;

inline Pval S(std::string_view b) { return tavun::value::from_str(b); }
inline Pval L(std::initializer_list<Pval> items) {
    tavun::TavunArray a = tavun::TavunArray::with_capacity(items.size());
    for (Pval v : items) a.push(v);
    return tavun::value::from_array(a);
}
inline Pval M(std::initializer_list<std::pair<Pval, Pval>> items) {
    tavun::TavunArray a = tavun::TavunArray::with_capacity(0);
    for (auto& [k, v] : items) a.set(k, v);
    return tavun::value::from_array(a);
}

// Callbacks that record only their own name ("A" or "B").
inline Pval record_a() {
    t_calls.push_back("A");
    return tavun::value::null();
}
inline Pval record_b() {
    t_calls.push_back("B");
    return tavun::value::null();
}

// A value as text: arrays as [key:value,...] in order, others as strings.
inline std::string dump(Pval v) {
    if (tavun::type_code(v) != TAVUN_T_ARRAY) return tavun::value::to_string_lossy(v);
    std::string s = "[";
    if (v.payload)
        for (const tavun::Entry& e : tavun::value::array_block(v)->entries) {
            if (s.size() > 1) s += ",";
            if (tavun::type_code(e.key) == TAVUN_T_STRING) s += std::string(tavun::value::string_bytes(e.key)) + ":";
            s += dump(e.value);
        }
    return s + "]";
}
// Records its first argument dumped.
inline Pval record_dump(Pval a) {
    t_calls.push_back(dump(a));
    return tavun::value::null();
}

// A directory of stand-in commands put first on PATH. Each command writes
// its arguments (NUL-terminated) to {name}.args, counts its runs in
// {name}.count, prints {name}.out and {name}.err and exits with {name}.code.
class Commands {
public:
    explicit Commands(std::initializer_list<const char*> names) {
        char tmpl[] = "/tmp/tavun-cmds-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        for (const char* n : names) {
            std::string path = dir_ + "/" + n;
            std::ofstream f(path);
            f << "#!/bin/sh\n"
                 "d=\"$(dirname \"$0\")\"; n=\"$(basename \"$0\")\"\n"
                 "printf '%s\\0' \"$@\" > \"$d/$n.args\"\n"
                 "echo run >> \"$d/$n.count\"\n"
                 "[ -f \"$d/$n.out\" ] && cat \"$d/$n.out\"\n"
                 "[ -f \"$d/$n.err\" ] && cat \"$d/$n.err\" >&2\n"
                 "exit $(cat \"$d/$n.code\" 2>/dev/null || echo 0)\n";
            f.close();
            ::chmod(path.c_str(), 0755);
        }
        const char* old = std::getenv("PATH");
        old_path_ = old ? old : "";
        ::setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
    }
    ~Commands() {
        ::setenv("PATH", old_path_.c_str(), 1);
        std::string rm = "/bin/rm -rf '" + dir_ + "'";
        if (std::system(rm.c_str()) != 0) ADD_FAILURE() << rm;
    }
    void answer(const std::string& name, const std::string& out, const std::string& err, int code) {
        write(name + ".out", out);
        write(name + ".err", err);
        write(name + ".code", std::to_string(code));
    }
    std::vector<std::string> args(const std::string& name) const {
        std::string all = read(name + ".args");
        std::vector<std::string> out;
        size_t at = 0;
        for (size_t z; (z = all.find('\0', at)) != std::string::npos; at = z + 1) out.push_back(all.substr(at, z - at));
        return out;
    }
    int runs(const std::string& name) const {
        std::string c = read(name + ".count");
        int n = 0;
        for (char ch : c) n += ch == '\n';
        return n;
    }
    const std::string& dir() const { return dir_; }

private:
    void write(const std::string& file, const std::string& text) { std::ofstream(dir_ + "/" + file) << text; }
    std::string read(const std::string& file) const {
        std::ifstream in(dir_ + "/" + file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir_, old_path_;
};

// The bridge fixture with a real-device target on the test thread.
class Backend : public Bridge {
protected:
    static void SetUpTestSuite() {
        static bool done = false;
        if (!done) {
            devtest::register_callbacks();
            tavun_register_function("apple_a", 7, reinterpret_cast<const void*>(&record_a), 0);
            tavun_register_function("apple_b", 7, reinterpret_cast<const void*>(&record_b), 0);
            tavun_register_function("apple_dump", 10, reinterpret_cast<const void*>(&record_dump), 1);
        }
        done = true;
    }
    void SetUp() override {
        Bridge::SetUp();
        heap_ = std::make_unique<devtest::ThreadHeap>(false);
        t_calls.clear();
    }
    void TearDown() override {
        heap_.reset();
        Bridge::TearDown();
    }
    // Delivers what was posted (waiting up to 2 s for the first `want`
    // deliveries) and gives the recorded calls, forgetting them.
    static std::vector<std::string> delivered(size_t want = 0) {
        for (int i = 0; i < 200 && t_calls.size() < want; ++i) {
            tavun::device::drain();
            if (t_calls.size() < want) rt::CFRunLoopRunInMode(rt::kCFRunLoopDefaultMode, 0.01, rt::NO);
        }
        tavun::device::drain();
        std::vector<std::string> out;
        out.swap(t_calls);
        return out;
    }
    // From here on `calls_with` and `recent` look only at later calls.
    void mark() { mark_ = fake::calls().size(); }
    // The calls since the mark, without the event polls of the run-loop pass
    // (an application an earlier test prepared is pumped in every wait).
    std::vector<std::string> recent() const {
        std::vector<std::string> all = fake::calls(), out;
        for (size_t i = std::min(mark_, all.size()); i < all.size(); ++i)
            if (all[i].rfind("NSApplication nextEventMatchingMask:", 0) != 0) out.push_back(all[i]);
        return out;
    }
    // The recent calls that begin with the prefix.
    std::vector<std::string> calls_with(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& c : recent())
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }

private:
    std::unique_ptr<devtest::ThreadHeap> heap_;
    size_t mark_ = 0;
};

}  // namespace appletest
