// GD images on a collector heap: an image a root reaches survives a
// collection unchanged, imagedestroy leaves it to the collector (it stays
// usable), and an image nothing reaches is released by its block.
#include <gtest/gtest.h>

#include "gc/alloc.h"
#include "gc/pin_frame.h"
#include "gcheap/heap_fixture.h"
#include "media_image/image_value.h"
#include "tavun.h"
#include "value/pval.h"

using namespace tavun;

TEST(GdHeap, ImagesLiveWhileReachable) {
    heapfix::Bound bound;
    Pval kept = tavun_fn_imagecreatetruecolor(value::integer(64), value::integer(32));
    gc::PinFrame frame;
    frame.pin(kept);
    tavun_fn_imagesetpixel(kept, value::integer(5), value::integer(6), value::integer(0xABCDEF));
    // With a heap, imagedestroy only answers true.
    EXPECT_EQ(tavun_imagedestroy(kept).payload, 1u);
    for (int i = 0; i < 20; i++) tavun_fn_imagecreatetruecolor(value::integer(256), value::integer(256));
    bound.collect();
    bound.collect();
    ASSERT_NE(media_image::image_of(kept), nullptr);
    EXPECT_EQ(value::int_of(tavun_imagesx(kept)), 64);
    EXPECT_EQ(value::int_of(tavun_fn_imagecolorat(kept, value::integer(5), value::integer(6))), 0xABCDEF);
}

TEST(GdHeap, UnreachableImagesAreCollectedUnderPixelPressure) {
    heapfix::Bound bound(true);
    const uint64_t before = gc::collections_so_far();
    // 100 unreachable images of 16 MB of pixels each: their pixel memory,
    // not their small blocks, must bring the collector round.
    // A loop of compiled code passes a safepoint every round.
    for (int i = 0; i < 100; i++) {
        tavun_fn_imagecreatetruecolor(value::integer(2048), value::integer(2048));
        tavun_gc_safepoint();
    }
    EXPECT_GT(gc::collections_so_far(), before);
}
