// The exported GD entry points: each runs its built-in (builtins.h) inside
// errors::boundary.
#include "errors/errors.h"
#include "media_image/builtins.h"
#include "media_image/io.h"
#include "media_image/transform.h"
#include "tavun.h"

using namespace tavun;

extern "C" {

TAVUN_API Pval tavun_fn_imagecreate(Pval width, Pval height) {
    return errors::boundary([&] { return media_image::imagecreate(width, height); });
}
TAVUN_API Pval tavun_fn_imagecreatetruecolor(Pval width, Pval height) {
    return errors::boundary([&] { return media_image::imagecreatetruecolor(width, height); });
}
TAVUN_API Pval tavun_fn_imagedestroy(Pval image) {
    return errors::boundary([&] { return media_image::imagedestroy(image); });
}
TAVUN_API Pval tavun_fn_imagesx(Pval image) {
    return errors::boundary([&] { return media_image::imagesx(image); });
}
TAVUN_API Pval tavun_fn_imagesy(Pval image) {
    return errors::boundary([&] { return media_image::imagesy(image); });
}
TAVUN_API Pval tavun_fn_imageistruecolor(Pval image) {
    return errors::boundary([&] { return media_image::imageistruecolor(image); });
}
TAVUN_API Pval tavun_fn_imagetypes(void) {
    return errors::boundary([&] { return media_image::imagetypes(); });
}
TAVUN_API Pval tavun_fn_gd_info(void) {
    return errors::boundary([&] { return media_image::gd_info(); });
}
TAVUN_API Pval tavun_fn_imagegrabscreen(void) {
    return errors::boundary([&] { return media_image::imagegrabscreen(); });
}
TAVUN_API Pval tavun_fn_imagegrabwindow(Pval handle, Pval client_area) {
    return errors::boundary([&] { return media_image::imagegrabwindow(handle, client_area); });
}
TAVUN_API Pval tavun_fn_imagealphablending(Pval image, Pval enable) {
    return errors::boundary([&] { return media_image::imagealphablending(image, enable); });
}
TAVUN_API Pval tavun_fn_imagesavealpha(Pval image, Pval enable) {
    return errors::boundary([&] { return media_image::imagesavealpha(image, enable); });
}
TAVUN_API Pval tavun_fn_imageantialias(Pval image, Pval enable) {
    return errors::boundary([&] { return media_image::imageantialias(image, enable); });
}
TAVUN_API Pval tavun_fn_imageinterlace(Pval image, Pval enable) {
    return errors::boundary([&] { return media_image::imageinterlace(image, enable); });
}
TAVUN_API Pval tavun_fn_imagelayereffect(Pval image, Pval effect) {
    return errors::boundary([&] { return media_image::imagelayereffect(image, effect); });
}
TAVUN_API Pval tavun_fn_imageresolution(Pval image, Pval resolution_x, Pval resolution_y) {
    return errors::boundary([&] { return media_image::imageresolution(image, resolution_x, resolution_y); });
}
TAVUN_API Pval tavun_fn_imagesetclip(Pval image, Pval x1, Pval y1, Pval x2, Pval y2) {
    return errors::boundary([&] { return media_image::imagesetclip(image, x1, y1, x2, y2); });
}
TAVUN_API Pval tavun_fn_imagegetclip(Pval image) {
    return errors::boundary([&] { return media_image::imagegetclip(image); });
}
TAVUN_API Pval tavun_fn_imagecolorallocatealpha(Pval image, Pval red, Pval green, Pval blue, Pval alpha) {
    return errors::boundary([&] { return media_image::imagecolorallocatealpha(image, red, green, blue, alpha); });
}
TAVUN_API Pval tavun_fn_imagecolorallocate(Pval image, Pval red, Pval green, Pval blue) {
    return errors::boundary([&] { return media_image::imagecolorallocate(image, red, green, blue); });
}
TAVUN_API Pval tavun_fn_imagecolorat(Pval image, Pval x, Pval y) {
    return errors::boundary([&] { return media_image::imagecolorat(image, x, y); });
}
TAVUN_API Pval tavun_fn_imagecolorclosestalpha(Pval image, Pval red, Pval green, Pval blue, Pval alpha) {
    return errors::boundary([&] { return media_image::imagecolorclosestalpha(image, red, green, blue, alpha); });
}
TAVUN_API Pval tavun_fn_imagecolorclosest(Pval image, Pval red, Pval green, Pval blue) {
    return errors::boundary([&] { return media_image::imagecolorclosest(image, red, green, blue); });
}
TAVUN_API Pval tavun_fn_imagecolorclosesthwb(Pval image, Pval red, Pval green, Pval blue) {
    return errors::boundary([&] { return media_image::imagecolorclosesthwb(image, red, green, blue); });
}
TAVUN_API Pval tavun_fn_imagecolorexactalpha(Pval image, Pval red, Pval green, Pval blue, Pval alpha) {
    return errors::boundary([&] { return media_image::imagecolorexactalpha(image, red, green, blue, alpha); });
}
TAVUN_API Pval tavun_fn_imagecolorexact(Pval image, Pval red, Pval green, Pval blue) {
    return errors::boundary([&] { return media_image::imagecolorexact(image, red, green, blue); });
}
TAVUN_API Pval tavun_fn_imagecolorresolvealpha(Pval image, Pval red, Pval green, Pval blue, Pval alpha) {
    return errors::boundary([&] { return media_image::imagecolorresolvealpha(image, red, green, blue, alpha); });
}
TAVUN_API Pval tavun_fn_imagecolorresolve(Pval image, Pval red, Pval green, Pval blue) {
    return errors::boundary([&] { return media_image::imagecolorresolve(image, red, green, blue); });
}
TAVUN_API Pval tavun_fn_imagecolorset(Pval image, Pval color, Pval red, Pval green, Pval blue, Pval alpha) {
    return errors::boundary([&] { return media_image::imagecolorset(image, color, red, green, blue, alpha); });
}
TAVUN_API Pval tavun_fn_imagecolorsforindex(Pval image, Pval color) {
    return errors::boundary([&] { return media_image::imagecolorsforindex(image, color); });
}
TAVUN_API Pval tavun_fn_imagecolortransparent(Pval image, Pval color) {
    return errors::boundary([&] { return media_image::imagecolortransparent(image, color); });
}
TAVUN_API Pval tavun_fn_imagecolorstotal(Pval image) {
    return errors::boundary([&] { return media_image::imagecolorstotal(image); });
}
TAVUN_API Pval tavun_fn_imagecolordeallocate(Pval image, Pval color) {
    return errors::boundary([&] { return media_image::imagecolordeallocate(image, color); });
}
TAVUN_API Pval tavun_fn_imagecolormatch(Pval image1, Pval image2) {
    return errors::boundary([&] { return media_image::imagecolormatch(image1, image2); });
}
TAVUN_API Pval tavun_fn_imagepalettecopy(Pval dst, Pval src) {
    return errors::boundary([&] { return media_image::imagepalettecopy(dst, src); });
}
TAVUN_API Pval tavun_fn_imagepalettetotruecolor(Pval image) {
    return errors::boundary([&] { return media_image::imagepalettetotruecolor(image); });
}
TAVUN_API Pval tavun_fn_imagetruecolortopalette(Pval image, Pval dither, Pval num_colors) {
    return errors::boundary([&] { return media_image::imagetruecolortopalette(image, dither, num_colors); });
}
TAVUN_API Pval tavun_fn_imagesetpixel(Pval image, Pval x, Pval y, Pval color) {
    return errors::boundary([&] { return media_image::imagesetpixel(image, x, y, color); });
}
TAVUN_API Pval tavun_fn_imageline(Pval image, Pval x1, Pval y1, Pval x2, Pval y2, Pval color) {
    return errors::boundary([&] { return media_image::imageline(image, x1, y1, x2, y2, color); });
}
TAVUN_API Pval tavun_fn_imagedashedline(Pval image, Pval x1, Pval y1, Pval x2, Pval y2, Pval color) {
    return errors::boundary([&] { return media_image::imagedashedline(image, x1, y1, x2, y2, color); });
}
TAVUN_API Pval tavun_fn_imagerectangle(Pval image, Pval x1, Pval y1, Pval x2, Pval y2, Pval color) {
    return errors::boundary([&] { return media_image::imagerectangle(image, x1, y1, x2, y2, color); });
}
TAVUN_API Pval tavun_fn_imagefilledrectangle(Pval image, Pval x1, Pval y1, Pval x2, Pval y2, Pval color) {
    return errors::boundary([&] { return media_image::imagefilledrectangle(image, x1, y1, x2, y2, color); });
}
TAVUN_API Pval tavun_fn_imagearc(Pval image, Pval center_x, Pval center_y, Pval width, Pval height, Pval start_angle, Pval end_angle, Pval color) {
    return errors::boundary([&] { return media_image::imagearc(image, center_x, center_y, width, height, start_angle, end_angle, color); });
}
TAVUN_API Pval tavun_fn_imageellipse(Pval image, Pval center_x, Pval center_y, Pval width, Pval height, Pval color) {
    return errors::boundary([&] { return media_image::imageellipse(image, center_x, center_y, width, height, color); });
}
TAVUN_API Pval tavun_fn_imagefilledarc(Pval image, Pval center_x, Pval center_y, Pval width, Pval height, Pval start_angle, Pval end_angle, Pval color, Pval style) {
    return errors::boundary([&] { return media_image::imagefilledarc(image, center_x, center_y, width, height, start_angle, end_angle, color, style); });
}
TAVUN_API Pval tavun_fn_imagefilledellipse(Pval image, Pval center_x, Pval center_y, Pval width, Pval height, Pval color) {
    return errors::boundary([&] { return media_image::imagefilledellipse(image, center_x, center_y, width, height, color); });
}
TAVUN_API Pval tavun_fn_imagepolygon(Pval image, Pval points, Pval num_points_or_color, Pval color) {
    return errors::boundary([&] { return media_image::imagepolygon(image, points, num_points_or_color, color); });
}
TAVUN_API Pval tavun_fn_imageopenpolygon(Pval image, Pval points, Pval num_points_or_color, Pval color) {
    return errors::boundary([&] { return media_image::imageopenpolygon(image, points, num_points_or_color, color); });
}
TAVUN_API Pval tavun_fn_imagefilledpolygon(Pval image, Pval points, Pval num_points_or_color, Pval color) {
    return errors::boundary([&] { return media_image::imagefilledpolygon(image, points, num_points_or_color, color); });
}
TAVUN_API Pval tavun_fn_imagefill(Pval image, Pval x, Pval y, Pval color) {
    return errors::boundary([&] { return media_image::imagefill(image, x, y, color); });
}
TAVUN_API Pval tavun_fn_imagefilltoborder(Pval image, Pval x, Pval y, Pval border_color, Pval color) {
    return errors::boundary([&] { return media_image::imagefilltoborder(image, x, y, border_color, color); });
}
TAVUN_API Pval tavun_fn_imagesetthickness(Pval image, Pval thickness) {
    return errors::boundary([&] { return media_image::imagesetthickness(image, thickness); });
}
TAVUN_API Pval tavun_fn_imagesetstyle(Pval image, Pval style) {
    return errors::boundary([&] { return media_image::imagesetstyle(image, style); });
}
TAVUN_API Pval tavun_fn_imagesetbrush(Pval image, Pval brush) {
    return errors::boundary([&] { return media_image::imagesetbrush(image, brush); });
}
TAVUN_API Pval tavun_fn_imagesettile(Pval image, Pval tile) {
    return errors::boundary([&] { return media_image::imagesettile(image, tile); });
}

// The short forms compiled code calls for the most frequent functions.
TAVUN_API Pval tavun_imagecreatetruecolor(Pval width, Pval height) { return tavun_fn_imagecreatetruecolor(width, height); }
TAVUN_API Pval tavun_imagedestroy(Pval image) { return tavun_fn_imagedestroy(image); }
TAVUN_API Pval tavun_imagesx(Pval image) { return tavun_fn_imagesx(image); }
TAVUN_API Pval tavun_imagesy(Pval image) { return tavun_fn_imagesy(image); }
TAVUN_API Pval tavun_imagealphablending(Pval image, Pval enable) { return tavun_fn_imagealphablending(image, enable); }
TAVUN_API Pval tavun_imagesavealpha(Pval image, Pval enable) { return tavun_fn_imagesavealpha(image, enable); }
TAVUN_API Pval tavun_imagecolorallocate(Pval image, Pval red, Pval green, Pval blue) { return tavun_fn_imagecolorallocate(image, red, green, blue); }
TAVUN_API Pval tavun_imagecolorallocatealpha(Pval image, Pval red, Pval green, Pval blue, Pval alpha) { return tavun_fn_imagecolorallocatealpha(image, red, green, blue, alpha); }

// Copies, resizes, rotation, affine maps and filters.
TAVUN_API Pval tavun_fn_imagecopy(Pval dst_image, Pval src_image, Pval dst_x, Pval dst_y, Pval src_x, Pval src_y, Pval src_width, Pval src_height) {
    return errors::boundary([&] { return media_image::imagecopy(dst_image, src_image, dst_x, dst_y, src_x, src_y, src_width, src_height); });
}
TAVUN_API Pval tavun_fn_imagecopymerge(Pval dst_image, Pval src_image, Pval dst_x, Pval dst_y, Pval src_x, Pval src_y, Pval src_width, Pval src_height, Pval pct) {
    return errors::boundary([&] { return media_image::imagecopymerge(dst_image, src_image, dst_x, dst_y, src_x, src_y, src_width, src_height, pct); });
}
TAVUN_API Pval tavun_fn_imagecopymergegray(Pval dst_image, Pval src_image, Pval dst_x, Pval dst_y, Pval src_x, Pval src_y, Pval src_width, Pval src_height, Pval pct) {
    return errors::boundary([&] { return media_image::imagecopymergegray(dst_image, src_image, dst_x, dst_y, src_x, src_y, src_width, src_height, pct); });
}
TAVUN_API Pval tavun_fn_imagecopyresized(Pval dst_image, Pval src_image, Pval dst_x, Pval dst_y, Pval src_x, Pval src_y, Pval dst_width, Pval dst_height, Pval src_width, Pval src_height) {
    return errors::boundary([&] { return media_image::imagecopyresized(dst_image, src_image, dst_x, dst_y, src_x, src_y, dst_width, dst_height, src_width, src_height); });
}
TAVUN_API Pval tavun_fn_imagecopyresampled(Pval dst_image, Pval src_image, Pval dst_x, Pval dst_y, Pval src_x, Pval src_y, Pval dst_width, Pval dst_height, Pval src_width, Pval src_height) {
    return errors::boundary([&] { return media_image::imagecopyresampled(dst_image, src_image, dst_x, dst_y, src_x, src_y, dst_width, dst_height, src_width, src_height); });
}
// The mode of imagescale and the ignore_transparent flag of imagerotate are
// accepted so that scripts written for PHP 8.2 run, and not used: scaling
// always samples one way, and rotation treats transparency one way.
TAVUN_API Pval tavun_fn_imagescale(Pval image, Pval width, Pval height, Pval /*mode*/) {
    return errors::boundary([&] { return media_image::imagescale(image, width, height); });
}
TAVUN_API Pval tavun_fn_imagecrop(Pval image, Pval rectangle) {
    return errors::boundary([&] { return media_image::imagecrop(image, rectangle); });
}
TAVUN_API Pval tavun_fn_imagecropauto(Pval image, Pval mode, Pval threshold, Pval color) {
    return errors::boundary([&] { return media_image::imagecropauto(image, mode, threshold, color); });
}
TAVUN_API Pval tavun_fn_imageflip(Pval image, Pval mode) {
    return errors::boundary([&] { return media_image::imageflip(image, mode); });
}
TAVUN_API Pval tavun_fn_imagerotate(Pval image, Pval angle, Pval background_color, Pval /*ignore_transparent*/) {
    return errors::boundary([&] { return media_image::imagerotate(image, angle, background_color); });
}
TAVUN_API Pval tavun_fn_imageaffine(Pval image, Pval affine, Pval clip) {
    return errors::boundary([&] { return media_image::imageaffine(image, affine, clip); });
}
TAVUN_API Pval tavun_fn_imageaffinematrixget(Pval type, Pval options) {
    return errors::boundary([&] { return media_image::imageaffinematrixget(type, options); });
}
TAVUN_API Pval tavun_fn_imageaffinematrixconcat(Pval matrix1, Pval matrix2) {
    return errors::boundary([&] { return media_image::imageaffinematrixconcat(matrix1, matrix2); });
}
TAVUN_API Pval tavun_fn_imagesetinterpolation(Pval image, Pval method) {
    return errors::boundary([&] { return media_image::imagesetinterpolation(image, method); });
}
TAVUN_API Pval tavun_fn_imagegetinterpolation(Pval image) {
    return errors::boundary([&] { return media_image::imagegetinterpolation(image); });
}
TAVUN_API Pval tavun_fn_imagefilter(Pval image, Pval filter, Pval arg1, Pval arg2, Pval arg3, Pval arg4) {
    return errors::boundary([&] { return media_image::imagefilter(image, filter, {arg1, arg2, arg3, arg4}); });
}
TAVUN_API Pval tavun_fn_imageconvolution(Pval image, Pval matrix, Pval divisor, Pval offset) {
    return errors::boundary([&] { return media_image::imageconvolution(image, matrix, divisor, offset); });
}
TAVUN_API Pval tavun_fn_imagegammacorrect(Pval image, Pval input_gamma, Pval output_gamma) {
    return errors::boundary([&] { return media_image::imagegammacorrect(image, input_gamma, output_gamma); });
}
TAVUN_API Pval tavun_fn_imagemosaic(Pval image, Pval x, Pval y, Pval width, Pval height, Pval block_size) {
    return errors::boundary([&] { return media_image::imagemosaic(image, x, y, width, height, block_size); });
}
TAVUN_API Pval tavun_fn_imageblurregion(Pval image, Pval x, Pval y, Pval width, Pval height, Pval radius) {
    return errors::boundary([&] { return media_image::imageblurregion(image, x, y, width, height, radius); });
}
TAVUN_API Pval tavun_imagecopy(Pval dst_image, Pval src_image, Pval dst_x, Pval dst_y, Pval src_x, Pval src_y, Pval src_width, Pval src_height) { return tavun_fn_imagecopy(dst_image, src_image, dst_x, dst_y, src_x, src_y, src_width, src_height); }
TAVUN_API Pval tavun_imagecopymerge(Pval dst_image, Pval src_image, Pval dst_x, Pval dst_y, Pval src_x, Pval src_y, Pval src_width, Pval src_height, Pval pct) { return tavun_fn_imagecopymerge(dst_image, src_image, dst_x, dst_y, src_x, src_y, src_width, src_height, pct); }
TAVUN_API Pval tavun_imagecopyresampled(Pval dst_image, Pval src_image, Pval dst_x, Pval dst_y, Pval src_x, Pval src_y, Pval dst_width, Pval dst_height, Pval src_width, Pval src_height) { return tavun_fn_imagecopyresampled(dst_image, src_image, dst_x, dst_y, src_x, src_y, dst_width, dst_height, src_width, src_height); }

// Loading and writing.
TAVUN_API Pval tavun_fn_imagecreatefromjpeg(Pval filename) {
    return errors::boundary([&] { return media_image::imagecreatefromfile_general(filename); });
}
TAVUN_API Pval tavun_fn_imagecreatefrompng(Pval filename) {
    return errors::boundary([&] { return media_image::imagecreatefromfile_general(filename); });
}
TAVUN_API Pval tavun_fn_imagecreatefromgif(Pval filename) {
    return errors::boundary([&] { return media_image::imagecreatefromfile_general(filename); });
}
TAVUN_API Pval tavun_fn_imagecreatefrombmp(Pval filename) {
    return errors::boundary([&] { return media_image::imagecreatefromfile_general(filename); });
}
TAVUN_API Pval tavun_fn_imagecreatefromwebp(Pval filename) {
    return errors::boundary([&] { return media_image::imagecreatefromwebp(filename); });
}
TAVUN_API Pval tavun_fn_imagecreatefromstring(Pval data) {
    return errors::boundary([&] { return media_image::imagecreatefromstring(data); });
}
TAVUN_API Pval tavun_fn_imagecreatefromgd(Pval filename) {
    return errors::boundary([&] { return media_image::imagecreatefromgd(filename); });
}
TAVUN_API Pval tavun_fn_imagecreatefromgd2(Pval filename) {
    return errors::boundary([&] { return media_image::imagecreatefromgd2(filename); });
}
TAVUN_API Pval tavun_fn_imagecreatefromgd2part(Pval filename, Pval x, Pval y, Pval width, Pval height) {
    return errors::boundary([&] { return media_image::imagecreatefromgd2part(filename, x, y, width, height); });
}
TAVUN_API Pval tavun_fn_imagecreatefromtga(Pval filename) {
    return errors::boundary([&] { return media_image::imagecreatefromtga(filename); });
}
TAVUN_API Pval tavun_fn_imagecreatefromwbmp(Pval filename) {
    return errors::boundary([&] { return media_image::imagecreatefromwbmp(filename); });
}
TAVUN_API Pval tavun_fn_imagecreatefromxbm(Pval filename) {
    return errors::boundary([&] { return media_image::imagecreatefromxbm(filename); });
}
TAVUN_API Pval tavun_fn_imagecreatefromxpm(Pval filename) {
    return errors::boundary([&] { return media_image::imagecreatefromxpm(filename); });
}
TAVUN_API Pval tavun_fn_imagepng(Pval image, Pval file) {
    return errors::boundary([&] { return media_image::imagepng(image, file); });
}
TAVUN_API Pval tavun_fn_imagejpeg(Pval image, Pval file, Pval quality) {
    return errors::boundary([&] { return media_image::imagejpeg(image, file, quality); });
}
TAVUN_API Pval tavun_fn_imagegif(Pval image, Pval file) {
    return errors::boundary([&] { return media_image::imagegif(image, file); });
}
TAVUN_API Pval tavun_fn_imagewebp(Pval image, Pval file) {
    return errors::boundary([&] { return media_image::imagewebp(image, file); });
}
TAVUN_API Pval tavun_fn_imagebmp(Pval image, Pval file) {
    return errors::boundary([&] { return media_image::imagebmp(image, file); });
}
TAVUN_API Pval tavun_fn_imagegd(Pval image, Pval file) {
    return errors::boundary([&] { return media_image::imagegd(image, file); });
}
TAVUN_API Pval tavun_fn_imagegd2(Pval image, Pval file) {
    return errors::boundary([&] { return media_image::imagegd2(image, file); });
}
TAVUN_API Pval tavun_fn_imagewbmp(Pval image, Pval file, Pval foreground_color) {
    return errors::boundary([&] { return media_image::imagewbmp(image, file, foreground_color); });
}
TAVUN_API Pval tavun_fn_imagexbm(Pval image, Pval filename, Pval foreground_color) {
    return errors::boundary([&] { return media_image::imagexbm(image, filename, foreground_color); });
}
TAVUN_API Pval tavun_fn_imageico(Pval image, Pval file, Pval sizes) {
    return errors::boundary([&] { return media_image::imageico(image, file, sizes); });
}
TAVUN_API Pval tavun_imagecreatefromjpeg(Pval filename) { return tavun_fn_imagecreatefromjpeg(filename); }
TAVUN_API Pval tavun_imagecreatefrompng(Pval filename) { return tavun_fn_imagecreatefrompng(filename); }
TAVUN_API Pval tavun_imagecreatefromwebp(Pval filename) { return tavun_fn_imagecreatefromwebp(filename); }
TAVUN_API Pval tavun_imagecreatefromstring(Pval data) { return tavun_fn_imagecreatefromstring(data); }
TAVUN_API Pval tavun_imagepng(Pval image, Pval file) { return tavun_fn_imagepng(image, file); }
TAVUN_API Pval tavun_imagejpeg(Pval image, Pval file, Pval quality) { return tavun_fn_imagejpeg(image, file, quality); }
TAVUN_API Pval tavun_imagegif(Pval image, Pval file) { return tavun_fn_imagegif(image, file); }
TAVUN_API Pval tavun_imagewebp(Pval image, Pval file) { return tavun_fn_imagewebp(image, file); }

}  // extern "C"
