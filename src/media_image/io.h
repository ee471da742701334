// The GD built-ins that make images from files or bytes and write images
// as PNG, JPEG, GIF, WebP, BMP, GD, GD2, WBMP, XBM and ICO. Exported by exports.cpp.
#pragma once

#include "tavun.h"

namespace tavun::media_image {

// The formats of the imagecreatefrom<format> loaders.
enum class Format { jpeg, png, gif, bmp, webp, gd, gd2, tga, wbmp, xbm, xpm };
Pval imagecreatefrom(Format format, Pval filename);

// Loaders by the general decoder (format found from the leading bytes;
// imagecreatefrom takes jpeg, png, gif and bmp files through it too).
Pval imagecreatefromwebp(Pval filename);
Pval imagecreatefromstring(Pval data);
Pval imagecreatefromgd(Pval filename);
Pval imagecreatefromgd2(Pval filename);
// Loaders of the formats read by media_image/loaders.h.
Pval imagecreatefromgd2part(Pval filename, Pval x, Pval y, Pval width, Pval height);
Pval imagecreatefromtga(Pval filename);
Pval imagecreatefromwbmp(Pval filename);
Pval imagecreatefromxbm(Pval filename);
Pval imagecreatefromxpm(Pval filename);

// The writers imagepng, imagegif, imagewebp and imagebmp by their encoding,
// and imagegd and imagegd2 by their layout.
enum class Encoding { png, gif, webp, bmp };
Pval write_image(Encoding encoding, Pval image, Pval file);
enum class GdLayout { gd, gd2 };
Pval write_gd(GdLayout layout, Pval image, Pval file);

Pval imagepng(Pval image, Pval file);
Pval imagejpeg(Pval image, Pval file, Pval quality);
Pval imagegif(Pval image, Pval file);
Pval imagewebp(Pval image, Pval file);
Pval imagebmp(Pval image, Pval file);
Pval imagegd(Pval image, Pval file);
Pval imagegd2(Pval image, Pval file);
Pval imagewbmp(Pval image, Pval file, Pval foreground_color);
Pval imagexbm(Pval image, Pval filename, Pval foreground_color);
Pval imageico(Pval image, Pval file, Pval sizes);

}  // namespace tavun::media_image
