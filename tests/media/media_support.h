// Shared support of the media tests: a scratch directory per test, running
// the oracles (ffmpeg, ffprobe, lame, Debian's python3 with mutagen) and
// reading their output, and ffprobe's packet list.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace media_test {

inline bool have_program(const std::string& name) {
    std::string cmd = "command -v " + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Fails under CI (where scripts/setup.sh installs the tool), skips elsewhere.
#define MEDIA_REQUIRE(program)                                                   \
    do {                                                                         \
        if (!media_test::have_program(program)) {                                \
            const char* ci_ = std::getenv("CI");                                 \
            if (ci_ && *ci_ && std::string(ci_) != "0") FAIL() << program << " is not installed"; \
            GTEST_SKIP() << program << " is not installed";                      \
        }                                                                        \
    } while (0)

// Standard output of a shell command; the exit status in *status.
inline std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = ::pclose(p);
    if (status) *status = st;
    return out;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A scratch directory removed with the fixture.
class Scratch : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tavun_media_XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override {
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Runs ffmpeg quietly; true on success.
    bool ffmpeg(const std::string& args) const {
        int st = 0;
        run("ffmpeg -hide_banner -loglevel error -y " + args + " 2>&1", &st);
        return st == 0;
    }
    std::string dir_;
};

// One packet as ffprobe lists it.
struct Packet {
    int stream = 0;
    long long pts = 0, dts = 0, duration = 0, size = 0, pos = 0;
    bool key = false;
};

// ffprobe's packets per stream index, in decode order, with the edit lists
// ignored so that the timestamps are the file's own.
inline std::map<int, std::vector<Packet>> probe_packets(const std::string& file) {
    std::map<int, std::vector<Packet>> out;
    std::string text = run("ffprobe -v error -ignore_editlist 1 -show_packets -of csv=p=0 -show_entries "
                           "packet=stream_index,pts,dts,duration,size,pos,flags '" + file + "'");
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::istringstream cells(line);
        std::string c;
        while (std::getline(cells, c, ',')) f.push_back(c);
        if (f.size() < 7) continue;
        Packet p;
        p.stream = std::stoi(f[0]);
        p.pts = f[1] == "N/A" ? 0 : std::stoll(f[1]);
        p.dts = f[2] == "N/A" ? 0 : std::stoll(f[2]);
        p.duration = f[3] == "N/A" ? 0 : std::stoll(f[3]);
        p.size = std::stoll(f[4]);
        p.pos = f[5] == "N/A" ? -1 : std::stoll(f[5]);
        p.key = !f[6].empty() && f[6][0] == 'K';
        out[p.stream].push_back(p);
    }
    return out;
}

}  // namespace media_test
