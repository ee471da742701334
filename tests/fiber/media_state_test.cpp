// A fiber shares its thread's media tables: the timeline renders and the
// .cube tables read so far are the thread's, so a fiber steps a render its
// thread opened, and a render a fiber opened is still there for the thread
// once the fiber (and the fiber's own thread) has ended.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "fixture.h"

namespace {

using namespace fiber_test;
using tavun::value::absent;

// A .cube table of two a side.
const char* CUBE =
    "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";

// A 16x8 timeline of 0.2 s at 25 fps (five frames) with one text layer,
// filtered through the .cube table at `lut`.
Pval timeline(const std::string& lut) {
    Pval filter = array_of({{str("type"), str("lut")}, {str("params"), array_of({{str("file"), str(lut)}})}});
    Pval filters = tavun_new_array();
    tavun_array_push(filters, filter);
    Pval layer = array_of({{str("text"), str("x")}, {str("filters"), filters}});
    Pval video = tavun_new_array();
    tavun_array_push(video, layer);
    return array_of({{str("duration"), tavun::value::floating(0.2)},
                     {str("fps"), integer(25)},
                     {str("width"), integer(16)},
                     {str("height"), integer(8)},
                     {str("video"), video}});
}

std::string g_dir;

// function ($h) { $b = media_render_open("$dir/b.avi", timeline("$dir/t.cube"));
//                 show(media_render_step($h, 2)); return $b["handle"]; }
Pval body_render(Pval h) {
    Frame<3> f;
    f.enter_with({h});
    // (no string of the library's lives across the calls that may throw)
    f[1] = str(g_dir + "/b.avi");
    f[2] = timeline(g_dir + "/t.cube");
    f[2] = tavun_fn_media_render_open(f[1], f[2]);
    out(show(tavun_fn_media_render_step(f[0], integer(2))));
    return f.leave(arr(f[2]).get(str("handle")));
}

class MediaFibers : public ManagedThread {
protected:
    void SetUp() override {
        ManagedThread::SetUp();
        register_function("body_render", body_render, 1);
        char dir[] = "/tmp/tavun-fiber-media-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        g_dir = dir;
    }
    void TearDown() override {
        std::filesystem::remove_all(g_dir);
        ManagedThread::TearDown();
    }
};

// The thread opens a render through a .cube table, whose file then goes: the
// fiber steps that render, and opens a second one through the same table,
// which the thread read already. The second render takes the thread's next
// handle and the thread finishes it after the fiber has ended.
TEST_F(MediaFibers, RendersAndCubeTablesAreTheThreads) {
    const std::string cube = g_dir + "/t.cube";
    {
        FILE* f = std::fopen(cube.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(CUBE, f);
        std::fclose(f);
    }
    Pval a = tavun_fn_media_render_open(str(g_dir + "/a.avi"), timeline(cube));
    const Pval h = arr(a).get(str("handle"));
    ASSERT_EQ(::unlink(cube.c_str()), 0);
    Pval f = tavun_fiber_create(str("body_render"));
    EXPECT_EQ(outcome([&] { return tavun_fiber_start(f, h); }), "null");
    const Pval b = tavun_fiber_get_return(f);
    EXPECT_EQ(show(b), std::to_string(h.payload + 1));
    EXPECT_EQ(take_out(), (std::vector<std::string>{"2"}));
    EXPECT_EQ(outcome([&] { return tavun_fn_media_render_step(h, integer(5)); }), "5");
    EXPECT_EQ(outcome([&] { return tavun_fn_media_render_step(b, integer(5)); }), "5");
    EXPECT_EQ(outcome([&] { return tavun_fn_media_render_finish(h, absent()); }), "true");
    EXPECT_EQ(outcome([&] { return tavun_fn_media_render_finish(b, absent()); }), "true");
    EXPECT_TRUE(std::filesystem::file_size(g_dir + "/a.avi") > 0);
    EXPECT_TRUE(std::filesystem::file_size(g_dir + "/b.avi") > 0);
}

}  // namespace
