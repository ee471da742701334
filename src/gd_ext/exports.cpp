// The exported GD entry points: each runs its built-in (builtins.h) inside
// errors::boundary.
#include "errors/errors.h"
#include "gd_ext/builtins.h"
#include "tavun.h"

using namespace tavun;

extern "C" {

// The built-in is called from inside the lambda, not evaluated beforehand as an argument, because
// only work done while boundary runs is covered by it. Capturing by reference is enough: the
// parameters live in this frame, and the frame stays until boundary has returned the lambda's
// value. The same shape serves the other tavun_fn_ wrappers, so a new entry point should keep its
// call within the braces.
TAVUN_API Pval tavun_fn_imagecreate(Pval width, Pval height) {
    return errors::boundary([&] { return gd_ext::imagecreate(width, height); });
}
// Kept as a separate symbol beside tavun_fn_imagecreate rather than a flag on it, so the kind of
// image is settled by which name the caller links to. Width comes before height in both.
TAVUN_API Pval tavun_fn_imagecreatetruecolor(Pval width, Pval height) {
    return errors::boundary([&] { return gd_ext::imagecreatetruecolor(width, height); });
}
// The handle goes on by value and nothing is written back through the parameter, so whatever the
// caller still holds after this call is the same Pval it passed.
TAVUN_API Pval tavun_fn_imagedestroy(Pval image) {
    return errors::boundary([&] { return gd_ext::imagedestroy(image); });
}
TAVUN_API Pval tavun_fn_imagesx(Pval image) {
    return errors::boundary([&] { return gd_ext::imagesx(image); });
}
TAVUN_API Pval tavun_fn_imagesy(Pval image) {
    return errors::boundary([&] { return gd_ext::imagesy(image); });
}
TAVUN_API Pval tavun_fn_imageistruecolor(Pval image) {
    return errors::boundary([&] { return gd_ext::imageistruecolor(image); });
}
// With no arguments the capture list has nothing to capture; it stays in the same form as the
// others. The (void) list declares zero parameters in C as well as in C++.
TAVUN_API Pval tavun_fn_imagetypes(void) {
    return errors::boundary([&] { return gd_ext::imagetypes(); });
}
TAVUN_API Pval tavun_fn_gd_info(void) {
    return errors::boundary([&] { return gd_ext::gd_info(); });
}
TAVUN_API Pval tavun_fn_imagegrabscreen(void) {
    return errors::boundary([&] { return gd_ext::imagegrabscreen(); });
}
// Both Pvals are handed on unconverted. This layer does no type or range checking, so a wrong kind
// of value is first met inside the built-in, already under the boundary.
TAVUN_API Pval tavun_fn_imagegrabwindow(Pval handle, Pval client_area) {
    return errors::boundary([&] { return gd_ext::imagegrabwindow(handle, client_area); });
}
// The switch is passed as a Pval, not as a C++ bool, so deciding what counts as true is left to
// the built-in. The same holds for the other wrappers that take enable.
TAVUN_API Pval tavun_fn_imagealphablending(Pval image, Pval enable) {
    return errors::boundary([&] { return gd_ext::imagealphablending(image, enable); });
}
TAVUN_API Pval tavun_fn_imagesavealpha(Pval image, Pval enable) {
    return errors::boundary([&] { return gd_ext::imagesavealpha(image, enable); });
}
TAVUN_API Pval tavun_fn_imageantialias(Pval image, Pval enable) {
    return errors::boundary([&] { return gd_ext::imageantialias(image, enable); });
}
TAVUN_API Pval tavun_fn_imageinterlace(Pval image, Pval enable) {
    return errors::boundary([&] { return gd_ext::imageinterlace(image, enable); });
}
TAVUN_API Pval tavun_fn_imagelayereffect(Pval image, Pval effect) {
    return errors::boundary([&] { return gd_ext::imagelayereffect(image, effect); });
}
// C linkage allows neither overloads nor default arguments that a compiled caller could rely on,
// so all three slots must be filled on each call, even by a caller that has no resolution to set.
TAVUN_API Pval tavun_fn_imageresolution(Pval image, Pval resolution_x, Pval resolution_y) {
    return errors::boundary([&] { return gd_ext::imageresolution(image, resolution_x, resolution_y); });
}
// The corners travel as x1, y1, x2, y2 and are not sorted or clamped here. For example 10, 20, 5,
// 8 arrives at the built-in in just that order.
TAVUN_API Pval tavun_fn_imagesetclip(Pval image, Pval x1, Pval y1, Pval x2, Pval y2) {
    return errors::boundary([&] { return gd_ext::imagesetclip(image, x1, y1, x2, y2); });
}
TAVUN_API Pval tavun_fn_imagegetclip(Pval image) {
    return errors::boundary([&] { return gd_ext::imagegetclip(image); });
}
// Five Pvals of one type: swapping two of them still compiles, so the order image, red, green,
// blue, alpha has to be checked by eye against the built-in. A call with 255, 0, 0, 64 hands on
// red 255 and alpha 64.
TAVUN_API Pval tavun_fn_imagecolorallocatealpha(Pval image, Pval red, Pval green, Pval blue, Pval alpha) {
    return errors::boundary([&] { return gd_ext::imagecolorallocatealpha(image, red, green, blue, alpha); });
}
// Takes no alpha and supplies none: it calls its own built-in instead of forwarding to the alpha
// variant with a default, so no alpha value is chosen at this level. The closest, exact and
// resolve pairs below are split the same way.
TAVUN_API Pval tavun_fn_imagecolorallocate(Pval image, Pval red, Pval green, Pval blue) {
    return errors::boundary([&] { return gd_ext::imagecolorallocate(image, red, green, blue); });
}
TAVUN_API Pval tavun_fn_imagecolorat(Pval image, Pval x, Pval y) {
    return errors::boundary([&] { return gd_ext::imagecolorat(image, x, y); });
}
TAVUN_API Pval tavun_fn_imagecolorclosestalpha(Pval image, Pval red, Pval green, Pval blue, Pval alpha) {
    return errors::boundary([&] { return gd_ext::imagecolorclosestalpha(image, red, green, blue, alpha); });
}
TAVUN_API Pval tavun_fn_imagecolorclosest(Pval image, Pval red, Pval green, Pval blue) {
    return errors::boundary([&] { return gd_ext::imagecolorclosest(image, red, green, blue); });
}
TAVUN_API Pval tavun_fn_imagecolorclosesthwb(Pval image, Pval red, Pval green, Pval blue) {
    return errors::boundary([&] { return gd_ext::imagecolorclosesthwb(image, red, green, blue); });
}
TAVUN_API Pval tavun_fn_imagecolorexactalpha(Pval image, Pval red, Pval green, Pval blue, Pval alpha) {
    return errors::boundary([&] { return gd_ext::imagecolorexactalpha(image, red, green, blue, alpha); });
}
TAVUN_API Pval tavun_fn_imagecolorexact(Pval image, Pval red, Pval green, Pval blue) {
    return errors::boundary([&] { return gd_ext::imagecolorexact(image, red, green, blue); });
}
TAVUN_API Pval tavun_fn_imagecolorresolvealpha(Pval image, Pval red, Pval green, Pval blue, Pval alpha) {
    return errors::boundary([&] { return gd_ext::imagecolorresolvealpha(image, red, green, blue, alpha); });
}
TAVUN_API Pval tavun_fn_imagecolorresolve(Pval image, Pval red, Pval green, Pval blue) {
    return errors::boundary([&] { return gd_ext::imagecolorresolve(image, red, green, blue); });
}
// Here color comes second, ahead of the components, and alpha is last. The four components
// therefore sit one place later than in the allocate functions, which is easy to miss when copying
// a wrapper.
TAVUN_API Pval tavun_fn_imagecolorset(Pval image, Pval color, Pval red, Pval green, Pval blue, Pval alpha) {
    return errors::boundary([&] { return gd_ext::imagecolorset(image, color, red, green, blue, alpha); });
}
TAVUN_API Pval tavun_fn_imagecolorsforindex(Pval image, Pval color) {
    return errors::boundary([&] { return gd_ext::imagecolorsforindex(image, color); });
}
// The color slot must be filled even when the caller merely wants to query, since the exported
// signature has a fixed number of parameters.
TAVUN_API Pval tavun_fn_imagecolortransparent(Pval image, Pval color) {
    return errors::boundary([&] { return gd_ext::imagecolortransparent(image, color); });
}
TAVUN_API Pval tavun_fn_imagecolorstotal(Pval image) {
    return errors::boundary([&] { return gd_ext::imagecolorstotal(image); });
}
TAVUN_API Pval tavun_fn_imagecolordeallocate(Pval image, Pval color) {
    return errors::boundary([&] { return gd_ext::imagecolordeallocate(image, color); });
}
TAVUN_API Pval tavun_fn_imagecolormatch(Pval image1, Pval image2) {
    return errors::boundary([&] { return gd_ext::imagecolormatch(image1, image2); });
}
// Destination first, source second. Both are Pvals, so reversing them would compile and copy the
// palette the other way.
TAVUN_API Pval tavun_fn_imagepalettecopy(Pval dst, Pval src) {
    return errors::boundary([&] { return gd_ext::imagepalettecopy(dst, src); });
}
TAVUN_API Pval tavun_fn_imagepalettetotruecolor(Pval image) {
    return errors::boundary([&] { return gd_ext::imagepalettetotruecolor(image); });
}
TAVUN_API Pval tavun_fn_imagetruecolortopalette(Pval image, Pval dither, Pval num_colors) {
    return errors::boundary([&] { return gd_ext::imagetruecolortopalette(image, dither, num_colors); });
}
TAVUN_API Pval tavun_fn_imagesetpixel(Pval image, Pval x, Pval y, Pval color) {
    return errors::boundary([&] { return gd_ext::imagesetpixel(image, x, y, color); });
}
TAVUN_API Pval tavun_fn_imageline(Pval image, Pval x1, Pval y1, Pval x2, Pval y2, Pval color) {
    return errors::boundary([&] { return gd_ext::imageline(image, x1, y1, x2, y2, color); });
}
TAVUN_API Pval tavun_fn_imagedashedline(Pval image, Pval x1, Pval y1, Pval x2, Pval y2, Pval color) {
    return errors::boundary([&] { return gd_ext::imagedashedline(image, x1, y1, x2, y2, color); });
}
TAVUN_API Pval tavun_fn_imagerectangle(Pval image, Pval x1, Pval y1, Pval x2, Pval y2, Pval color) {
    return errors::boundary([&] { return gd_ext::imagerectangle(image, x1, y1, x2, y2, color); });
}
TAVUN_API Pval tavun_fn_imagefilledrectangle(Pval image, Pval x1, Pval y1, Pval x2, Pval y2, Pval color) {
    return errors::boundary([&] { return gd_ext::imagefilledrectangle(image, x1, y1, x2, y2, color); });
}
// After the centre come the full width and height, then the two angles, then the color. The order
// matters because eight values of the same type give the compiler nothing to check.
TAVUN_API Pval tavun_fn_imagearc(Pval image, Pval center_x, Pval center_y, Pval width, Pval height, Pval start_angle, Pval end_angle, Pval color) {
    return errors::boundary([&] { return gd_ext::imagearc(image, center_x, center_y, width, height, start_angle, end_angle, color); });
}
TAVUN_API Pval tavun_fn_imageellipse(Pval image, Pval center_x, Pval center_y, Pval width, Pval height, Pval color) {
    return errors::boundary([&] { return gd_ext::imageellipse(image, center_x, center_y, width, height, color); });
}
// Unlike tavun_fn_imagearc, a style follows the color, so color is the last but one argument here
// and not the last.
TAVUN_API Pval tavun_fn_imagefilledarc(Pval image, Pval center_x, Pval center_y, Pval width, Pval height, Pval start_angle, Pval end_angle, Pval color, Pval style) {
    return errors::boundary([&] { return gd_ext::imagefilledarc(image, center_x, center_y, width, height, start_angle, end_angle, color, style); });
}
TAVUN_API Pval tavun_fn_imagefilledellipse(Pval image, Pval center_x, Pval center_y, Pval width, Pval height, Pval color) {
    return errors::boundary([&] { return gd_ext::imagefilledellipse(image, center_x, center_y, width, height, color); });
}
// The third slot has two meanings, a point count or the color, and both it and the fourth are
// forwarded untouched. Telling the two call forms apart is therefore the built-in's job; dropping
// or reordering a slot here would take away what it needs for that. The open and filled variants
// share this layout.
TAVUN_API Pval tavun_fn_imagepolygon(Pval image, Pval points, Pval num_points_or_color, Pval color) {
    return errors::boundary([&] { return gd_ext::imagepolygon(image, points, num_points_or_color, color); });
}
TAVUN_API Pval tavun_fn_imageopenpolygon(Pval image, Pval points, Pval num_points_or_color, Pval color) {
    return errors::boundary([&] { return gd_ext::imageopenpolygon(image, points, num_points_or_color, color); });
}
TAVUN_API Pval tavun_fn_imagefilledpolygon(Pval image, Pval points, Pval num_points_or_color, Pval color) {
    return errors::boundary([&] { return gd_ext::imagefilledpolygon(image, points, num_points_or_color, color); });
}
TAVUN_API Pval tavun_fn_imagefill(Pval image, Pval x, Pval y, Pval color) {
    return errors::boundary([&] { return gd_ext::imagefill(image, x, y, color); });
}
// border_color precedes color, so the fifth argument, not the fourth, matches the color of
// tavun_fn_imagefill.
TAVUN_API Pval tavun_fn_imagefilltoborder(Pval image, Pval x, Pval y, Pval border_color, Pval color) {
    return errors::boundary([&] { return gd_ext::imagefilltoborder(image, x, y, border_color, color); });
}
TAVUN_API Pval tavun_fn_imagesetthickness(Pval image, Pval thickness) {
    return errors::boundary([&] { return gd_ext::imagesetthickness(image, thickness); });
}
TAVUN_API Pval tavun_fn_imagesetstyle(Pval image, Pval style) {
    return errors::boundary([&] { return gd_ext::imagesetstyle(image, style); });
}
TAVUN_API Pval tavun_fn_imagesetbrush(Pval image, Pval brush) {
    return errors::boundary([&] { return gd_ext::imagesetbrush(image, brush); });
}
TAVUN_API Pval tavun_fn_imagesettile(Pval image, Pval tile) {
    return errors::boundary([&] { return gd_ext::imagesettile(image, tile); });
}

// The short forms compiled code calls for the most frequent functions.
TAVUN_API Pval tavun_imagecreatetruecolor(Pval width, Pval height) { return tavun_fn_imagecreatetruecolor(width, height); }
// Goes through the tavun_fn_ export instead of calling gd_ext directly, so the boundary is entered
// once and a change to the long form reaches both names. The other short forms do likewise.
TAVUN_API Pval tavun_imagedestroy(Pval image) { return tavun_fn_imagedestroy(image); }
TAVUN_API Pval tavun_imagesx(Pval image) { return tavun_fn_imagesx(image); }
TAVUN_API Pval tavun_imagesy(Pval image) { return tavun_fn_imagesy(image); }
TAVUN_API Pval tavun_imagealphablending(Pval image, Pval enable) { return tavun_fn_imagealphablending(image, enable); }
TAVUN_API Pval tavun_imagesavealpha(Pval image, Pval enable) { return tavun_fn_imagesavealpha(image, enable); }
TAVUN_API Pval tavun_imagecolorallocate(Pval image, Pval red, Pval green, Pval blue) { return tavun_fn_imagecolorallocate(image, red, green, blue); }
// Same five slots in the same order as the long form; if that signature changes, this one has to
// change with it, and so do the callers compiled against either symbol, since C linkage does not
// encode parameter types in the name.
TAVUN_API Pval tavun_imagecolorallocatealpha(Pval image, Pval red, Pval green, Pval blue, Pval alpha) { return tavun_fn_imagecolorallocatealpha(image, red, green, blue, alpha); }

}  // extern "C"
