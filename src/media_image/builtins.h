// The GD built-ins behind the exported entry points (exports.cpp).
#pragma once

#include "tavun.h"

namespace tavun::media_image {

Pval imagecreate(Pval, Pval);
Pval imagecreatetruecolor(Pval, Pval);
Pval imagedestroy(Pval);
Pval imagesx(Pval);
Pval imagesy(Pval);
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
Pval imagecolorallocate(Pval, Pval, Pval, Pval);
Pval imagecolorat(Pval, Pval, Pval);
Pval imagecolorclosestalpha(Pval, Pval, Pval, Pval, Pval);
Pval imagecolorclosest(Pval, Pval, Pval, Pval);
Pval imagecolorclosesthwb(Pval, Pval, Pval, Pval);
Pval imagecolorexactalpha(Pval, Pval, Pval, Pval, Pval);
Pval imagecolorexact(Pval, Pval, Pval, Pval);
Pval imagecolorresolvealpha(Pval, Pval, Pval, Pval, Pval);
Pval imagecolorresolve(Pval, Pval, Pval, Pval);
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
Pval imagesetthickness(Pval, Pval);
Pval imagesetstyle(Pval, Pval);
Pval imagesetbrush(Pval, Pval);
Pval imagesettile(Pval, Pval);

}  // namespace tavun::media_image
