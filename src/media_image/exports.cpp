// The exported GD entry points: the table's entries (include/tavun/fn/gd.def),
// each running its work function (builtins.h, transform.h, io.h) inside
// errors::boundary, and the short forms compiled code calls directly.
#include "errors/errors.h"
#include "media_image/builtins.h"
#include "media_image/image_value.h"
#include "media_image/io.h"
#include "media_image/text.h"
#include "media_image/transform.h"
#include "tavun.h"

using namespace tavun;

// Every GD function answers false for memory it cannot get.
#define TAVUN_ROWS_GUARD(...) ::tavun::media_image::false_without_memory([&] { return __VA_ARGS__; })

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/gd.def"
#include "tavun/rows_end.h"

// ---- the short forms of the most frequent functions ----

TAVUN_API Pval tavun_imagecreatetruecolor(Pval width, Pval height) { return tavun_fn_imagecreatetruecolor(width, height); }
// Like the other short forms, this adds no guard of its own: it goes through the table's entry, so
// the false answer for missing memory comes from there.
TAVUN_API Pval tavun_imagedestroy(Pval image) { return tavun_fn_imagedestroy(image); }
TAVUN_API Pval tavun_imagesx(Pval image) { return tavun_fn_imagesx(image); }
TAVUN_API Pval tavun_imagesy(Pval image) { return tavun_fn_imagesy(image); }
// With blending off, GdImage::fill_rect writes the word as it is, alpha included. With it on, a
// fully transparent word changes nothing, so clearing an area to transparent needs it off first.
TAVUN_API Pval tavun_imagealphablending(Pval image, Pval enable) { return tavun_fn_imagealphablending(image, enable); }
TAVUN_API Pval tavun_imagesavealpha(Pval image, Pval enable) { return tavun_fn_imagesavealpha(image, enable); }
TAVUN_API Pval tavun_imagecolorallocate(Pval image, Pval red, Pval green, Pval blue) { return tavun_fn_imagecolorallocate(image, red, green, blue); }
TAVUN_API Pval tavun_imagecolorallocatealpha(Pval image, Pval red, Pval green, Pval blue, Pval alpha) { return tavun_fn_imagecolorallocatealpha(image, red, green, blue, alpha); }
TAVUN_API Pval tavun_imagecopy(Pval dst_image, Pval src_image, Pval dst_x, Pval dst_y, Pval src_x, Pval src_y, Pval src_width, Pval src_height) { return tavun_fn_imagecopy(dst_image, src_image, dst_x, dst_y, src_x, src_y, src_width, src_height); }
// GdImage::copy_merge scales the source alpha by pct, capped at 100, and makes each pixel it
// changes opaque, whatever the blending flag says. Alpha 255 at 50 percent gives 127, so channel
// 200 over 100 becomes (200 * 127 + 100 * 128) / 255 = 149.
TAVUN_API Pval tavun_imagecopymerge(Pval dst_image, Pval src_image, Pval dst_x, Pval dst_y, Pval src_x, Pval src_y, Pval src_width, Pval src_height, Pval pct) { return tavun_fn_imagecopymerge(dst_image, src_image, dst_x, dst_y, src_x, src_y, src_width, src_height, pct); }
// The target size comes before the source size. GdImage::copy_resampled reads one source pixel per
// target pixel: from source width 4 to target width 2 the scale is 2, so columns 0 and 2 are read
// when src_x is 0. With blending off, a point outside the source writes 0.
TAVUN_API Pval tavun_imagecopyresampled(Pval dst_image, Pval src_image, Pval dst_x, Pval dst_y, Pval src_x, Pval src_y, Pval dst_width, Pval dst_height, Pval src_width, Pval src_height) { return tavun_fn_imagecopyresampled(dst_image, src_image, dst_x, dst_y, src_x, src_y, dst_width, dst_height, src_width, src_height); }
TAVUN_API Pval tavun_imagecreatefromjpeg(Pval filename) { return tavun_fn_imagecreatefromjpeg(filename); }
TAVUN_API Pval tavun_imagecreatefrompng(Pval filename) { return tavun_fn_imagecreatefrompng(filename); }
TAVUN_API Pval tavun_imagecreatefromwebp(Pval filename) { return tavun_fn_imagecreatefromwebp(filename); }
TAVUN_API Pval tavun_imagecreatefromstring(Pval data) { return tavun_fn_imagecreatefromstring(data); }
// GdImage::output_rgba gives pixels that match the transparent colour alpha 0 in a copy, so the
// image itself stays as drawn.
TAVUN_API Pval tavun_imagepng(Pval image, Pval file) { return tavun_fn_imagepng(image, file); }
// Of the four writers here, only this one passes a quality.
TAVUN_API Pval tavun_imagejpeg(Pval image, Pval file, Pval quality) { return tavun_fn_imagejpeg(image, file, quality); }
TAVUN_API Pval tavun_imagegif(Pval image, Pval file) { return tavun_fn_imagegif(image, file); }
TAVUN_API Pval tavun_imagewebp(Pval image, Pval file) { return tavun_fn_imagewebp(image, file); }
TAVUN_API Pval tavun_imagettftext(Pval image, Pval size, Pval angle, Pval x, Pval y, Pval color, Pval font_file, Pval text) { return tavun_fn_imagettftext(image, size, angle, x, y, color, font_file, text); }

}  // extern "C"
