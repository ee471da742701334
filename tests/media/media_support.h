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

#include "mp4/mp4.h"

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

// A new directory under /tmp named from `prefix`.
inline std::string make_temp_dir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
    return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

inline void remove_dir(const std::string& dir) {
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
}

// Runs ffmpeg quietly; true on success.
inline bool ffmpeg_run(const std::string& args) {
    int st = 0;
    run("ffmpeg -hide_banner -loglevel error -y " + args + " 2>&1", &st);
    return st == 0;
}

// A scratch directory removed with the fixture.
class Scratch : public ::testing::Test {
protected:
    void SetUp() override { dir_ = make_temp_dir("tavun_media"); }
    void TearDown() override { remove_dir(dir_); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    bool ffmpeg(const std::string& args) const { return ffmpeg_run(args); }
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

// Our tracks against ffprobe's streams, sample by sample.
inline void expect_same_samples(const std::string& file) {
    SCOPED_TRACE(file);
    auto opened = tavun::mp4::Mp4File::open(file);
    ASSERT_TRUE(opened.ok()) << opened.error();
    const tavun::mp4::Mp4File& f = *opened;
    auto probe = probe_packets(file);
    ASSERT_EQ(probe.size(), f.tracks.size());
    for (size_t t = 0; t < f.tracks.size(); t++) {
        const auto& ours = f.tracks[t].samples;
        const auto& theirs = probe[static_cast<int>(t)];
        ASSERT_EQ(ours.size(), theirs.size()) << "track " << t;
        ASSERT_FALSE(ours.empty());
        // ffprobe shifts decode times by the largest negative composition
        // offset (and presentation times not at all), so each has its own
        // constant shift.
        long long dts_shift = static_cast<long long>(ours[0].dts) - theirs[0].dts;
        long long pts_shift = ours[0].pts - theirs[0].pts;
        for (size_t i = 0; i < ours.size(); i++) {
            SCOPED_TRACE("track " + std::to_string(t) + " sample " + std::to_string(i));
            EXPECT_EQ(static_cast<long long>(ours[i].offset), theirs[i].pos);
            EXPECT_EQ(static_cast<long long>(ours[i].size), theirs[i].size);
            EXPECT_EQ(ours[i].sync, theirs[i].key);
            EXPECT_EQ(static_cast<long long>(ours[i].dts) - theirs[i].dts, dts_shift);
            EXPECT_EQ(ours[i].pts - theirs[i].pts, pts_shift);
            if (i + 1 < ours.size()) {
                EXPECT_EQ(static_cast<long long>(ours[i].duration), theirs[i + 1].dts - theirs[i].dts);
            }
        }
        // The bytes read through the handle are the sample's.
        auto bytes = f.read(ours.back());
        ASSERT_TRUE(bytes.ok());
        EXPECT_EQ(bytes->size(), ours.back().size);
    }
}

}  // namespace media_test
