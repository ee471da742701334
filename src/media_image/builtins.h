// The GD built-ins behind the exported entry points (exports.cpp).
#pragma once

#include "tavun.h"

namespace tavun::media_image {

// Declares the GD functions in terms of script values alone, so no signature shows which argument
// must be an image, a number or an array. Where script functions differ in one choice, an enum
// passed first selects it, as in set_flag and opaque_color. The pixel work is in GdImage, which
// also holds drawing state, such as the thickness, that later calls read.
Pval imagecreate(Pval, Pval);
Pval imagecreatetruecolor(Pval, Pval);
Pval imagedestroy(Pval);
// imagesx and imagesy: the width and the height (0 for a non-image).
enum class Axis { sx, sy };
Pval image_size(Axis axis, Pval image);
Pval imageistruecolor(Pval);
Pval imagetypes();
Pval gd_info();
Pval imagegrabscreen();
Pval imagegrabwindow(Pval, Pval);
// The flags imagealphablending, imagesavealpha and imageantialias set.
enum class Flag { alphablending, savealpha, antialias };
Pval set_flag(Flag flag, Pval image, Pval enable);
Pval imageinterlace(Pval, Pval);
Pval imagelayereffect(Pval, Pval);
Pval imageresolution(Pval, Pval, Pval);
Pval imagesetclip(Pval, Pval, Pval, Pval, Pval);
Pval imagegetclip(Pval);
Pval imagecolorallocatealpha(Pval, Pval, Pval, Pval, Pval);
// A colour number has two forms, as GdImage::color_of shows: a palette index, or, without a
// palette, 7 bits of alpha from bit 24 above the RGB bits.
Pval imagecolorat(Pval, Pval, Pval);
Pval imagecolorclosestalpha(Pval, Pval, Pval, Pval, Pval);
Pval imagecolorclosesthwb(Pval, Pval, Pval, Pval);
Pval imagecolorexactalpha(Pval, Pval, Pval, Pval, Pval);
Pval imagecolorresolvealpha(Pval, Pval, Pval, Pval, Pval);
// imagecolorallocate, imagecolorclosest, imagecolorexact and
// imagecolorresolve: their alpha forms with alpha 0.
enum class Opaque { allocate, closest, exact, resolve };
Pval opaque_color(Opaque op, Pval image, Pval red, Pval green, Pval blue);
Pval imagecolorset(Pval, Pval, Pval, Pval, Pval, Pval);
Pval imagecolorsforindex(Pval, Pval);
Pval imagecolortransparent(Pval, Pval);
Pval imagecolorstotal(Pval);
Pval imagecolordeallocate(Pval, Pval);
Pval imagecolormatch(Pval, Pval);
Pval imagepalettecopy(Pval, Pval);
Pval imagepalettetotruecolor(Pval);
Pval imagetruecolortopalette(Pval, Pval, Pval);
Pval imagesetpixel(Pval, Pval, Pval, Pval);
Pval imageline(Pval, Pval, Pval, Pval, Pval, Pval);
Pval imagedashedline(Pval, Pval, Pval, Pval, Pval, Pval);
Pval imagerectangle(Pval, Pval, Pval, Pval, Pval, Pval);
Pval imagefilledrectangle(Pval, Pval, Pval, Pval, Pval, Pval);
Pval imagearc(Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval);
Pval imageellipse(Pval, Pval, Pval, Pval, Pval, Pval);
// In GdImage::arc a filled sector wraps past zero: start 350 and end 10 keep degrees 350 to 359
// and 0 to 10. A span above 359 skips the angle test.
Pval imagefilledarc(Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval);
Pval imagefilledellipse(Pval, Pval, Pval, Pval, Pval, Pval);
Pval imagepolygon(Pval, Pval, Pval, Pval);
Pval imageopenpolygon(Pval, Pval, Pval, Pval);
Pval imagefilledpolygon(Pval, Pval, Pval, Pval);
// imagepolygon, imageopenpolygon and imagefilledpolygon by their kind.
enum class Polygon { polygon, openpolygon, filledpolygon };
Pval polygon(Polygon kind, Pval image, Pval points, Pval count_or_color, Pval color);
Pval imagefill(Pval, Pval, Pval, Pval);
Pval imagefilltoborder(Pval, Pval, Pval, Pval, Pval);
// GdImage::plot places a square around each point: thickness 3 at x = 10 covers 9 to 11, thickness
// 4 covers 8 to 11.
Pval imagesetthickness(Pval, Pval);
Pval imagesetstyle(Pval, Pval);
Pval imagesetbrush(Pval, Pval);
Pval imagesettile(Pval, Pval);

}  // namespace tavun::media_image
