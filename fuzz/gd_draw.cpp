// The GD drawing built-ins over arbitrary arguments on a small image: the
// input is read as a list of operations with 32-bit coordinates, sizes,
// angles and colours, so far-outside, reversed and overflowing values reach
// every primitive. The sanitizers catch any store outside the pixels; the
// image must keep its size. The thickness is small, or any 32-bit value when
// the first byte's top bits are all set (very thick lines are drawn by
// counting squares per pixel, so their cost stays bounded by the image).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "media_image/image_value.h"
#include "tavun.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

namespace {

struct Reader {
    const uint8_t* p;
    size_t n;
    int64_t next() {
        uint32_t v = 0;
        size_t k = n < 4 ? n : 4;
        std::memcpy(&v, p, k);
        p += k;
        n -= k;
        return static_cast<int32_t>(v);
    }
};

Pval I(int64_t v) { return value::integer(v); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static Pval tc = tavun_fn_imagecreatetruecolor(I(13), I(9));
    static Pval pal = [] {
        Pval p = tavun_fn_imagecreate(I(7), I(11));
        tavun_fn_imagecolorallocate(p, I(1), I(2), I(3));
        tavun_fn_imagecolorallocatealpha(p, I(200), I(2), I(3), I(60));
        return p;
    }();
    Reader r{data + 1, size - 1};
    Pval im = data[0] & 1 ? pal : tc;
    tavun_fn_imagealphablending(im, value::boolean(data[0] & 2));
    int ops = 0;
    tavun_fn_imagesetthickness(im, I((data[0] >> 5) == 7 ? r.next() : 1 + ((data[0] >> 2) & 7) * ((data[0] >> 5) + 1)));
    while (r.n > 0 && ops++ < 64) {
        int64_t op = r.next() & 15;
        int64_t a = r.next(), b = r.next(), c = r.next(), d = r.next(), e = r.next(), f = r.next(), col = r.next();
        switch (op) {
            case 0: tavun_fn_imagesetpixel(im, I(a), I(b), I(col)); break;
            case 1: tavun_fn_imageline(im, I(a), I(b), I(c), I(d), I(col)); break;
            case 2: tavun_fn_imagedashedline(im, I(a), I(b), I(c), I(d), I(col)); break;
            case 3: tavun_fn_imagerectangle(im, I(a), I(b), I(c), I(d), I(col)); break;
            case 4: tavun_fn_imagefilledrectangle(im, I(a), I(b), I(c), I(d), I(col)); break;
            case 5: tavun_fn_imagearc(im, I(a), I(b), I(c % 4096), I(d % 4096), I(e), I(f), I(col)); break;
            case 6: tavun_fn_imagefilledarc(im, I(a), I(b), I(c), I(d), I(e), I(f), I(col), I(0)); break;
            case 7:
            case 8: {
                TavunArray pts = TavunArray::with_capacity(6);
                for (int64_t v : {a, b, c, d, e, f}) pts.push(I(v));
                if (op == 7)
                    tavun_fn_imagefilledpolygon(im, value::from_array(pts), I(col), value::absent());
                else
                    tavun_fn_imagepolygon(im, value::from_array(pts), I(3), I(col));
                break;
            }
            case 9: tavun_fn_imagefill(im, I(a), I(b), I(col)); break;
            case 10: tavun_fn_imagefilltoborder(im, I(a), I(b), I(c), I(col)); break;
            case 11: tavun_fn_imagesetclip(im, I(a), I(b), I(c), I(d)); break;
            case 12: tavun_fn_imagecolorat(im, I(a), I(b)); break;
            case 13: tavun_fn_imagecolorsforindex(im, I(col)); break;
            case 14: tavun_fn_imagecolorresolvealpha(im, I(a), I(b), I(c), I(d)); break;
            default: tavun_fn_imageellipse(im, I(a), I(b), I(c % 4096), I(d % 4096), I(col)); break;
        }
    }
    for (Pval v : {tc, pal}) {
        const auto* img = media_image::image_of(v);
        if (!img || img->pixels.size() != size_t(img->width) * size_t(img->height)) std::abort();
        if (img->palette && img->palette->size() > 256) std::abort();
    }
    return 0;
}
