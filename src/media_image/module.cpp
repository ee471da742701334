// The GD module record: the image functions by name. Every parameter is read
// by the module's own rule (value::to_int and truthiness, a non-image giving
// false), so calls by name check only the argument counts.
#include "module/module.h"
#include "tavun.h"

namespace tavun::media_image {

namespace {

using module::Builtin;
using module::fn;
using module::Form;
using module::Result;

const Builtin BUILTINS[] = {
    {"imagecreate", fn(&tavun_fn_imagecreate), 2, 2, Form::Values, "int $width, int $height", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagecreatetruecolor", fn(&tavun_fn_imagecreatetruecolor), 2, 2, Form::Values, "int $width, int $height", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagedestroy", fn(&tavun_fn_imagedestroy), 1, 1, Form::Values, "GdImage $image", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagesx", fn(&tavun_fn_imagesx), 1, 1, Form::Values, "GdImage $image", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagesy", fn(&tavun_fn_imagesy), 1, 1, Form::Values, "GdImage $image", 0, Result::Value, module::ALL_OWN_RULES},
    {"imageistruecolor", fn(&tavun_fn_imageistruecolor), 1, 1, Form::Values, "GdImage $image", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagetypes", fn(&tavun_fn_imagetypes), 0, 0, Form::Values, "", 0, Result::Value, module::ALL_OWN_RULES},
    {"gd_info", fn(&tavun_fn_gd_info), 0, 0, Form::Values, "", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagegrabscreen", fn(&tavun_fn_imagegrabscreen), 0, 0, Form::Values, "", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagegrabwindow", fn(&tavun_fn_imagegrabwindow), 1, 2, Form::Values, "int $handle, bool $client_area = false", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagealphablending", fn(&tavun_fn_imagealphablending), 2, 2, Form::Values, "GdImage $image, bool $enable", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagesavealpha", fn(&tavun_fn_imagesavealpha), 2, 2, Form::Values, "GdImage $image, bool $enable", 0, Result::Value, module::ALL_OWN_RULES},
    {"imageantialias", fn(&tavun_fn_imageantialias), 2, 2, Form::Values, "GdImage $image, bool $enable", 0, Result::Value, module::ALL_OWN_RULES},
    {"imageinterlace", fn(&tavun_fn_imageinterlace), 1, 2, Form::Values, "GdImage $image, ?bool $enable = null", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagelayereffect", fn(&tavun_fn_imagelayereffect), 2, 2, Form::Values, "GdImage $image, int $effect", 0, Result::Value, module::ALL_OWN_RULES},
    {"imageresolution", fn(&tavun_fn_imageresolution), 1, 3, Form::Values, "GdImage $image, ?int $resolution_x = null, ?int $resolution_y = null", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagesetclip", fn(&tavun_fn_imagesetclip), 5, 5, Form::Values, "GdImage $image, int $x1, int $y1, int $x2, int $y2", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagegetclip", fn(&tavun_fn_imagegetclip), 1, 1, Form::Values, "GdImage $image", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagecolorallocatealpha", fn(&tavun_fn_imagecolorallocatealpha), 5, 5, Form::Values, "GdImage $image, int $red, int $green, int $blue, int $alpha", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagecolorallocate", fn(&tavun_fn_imagecolorallocate), 4, 4, Form::Values, "GdImage $image, int $red, int $green, int $blue", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagecolorat", fn(&tavun_fn_imagecolorat), 3, 3, Form::Values, "GdImage $image, int $x, int $y", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagecolorclosestalpha", fn(&tavun_fn_imagecolorclosestalpha), 5, 5, Form::Values, "GdImage $image, int $red, int $green, int $blue, int $alpha", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagecolorclosest", fn(&tavun_fn_imagecolorclosest), 4, 4, Form::Values, "GdImage $image, int $red, int $green, int $blue", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagecolorclosesthwb", fn(&tavun_fn_imagecolorclosesthwb), 4, 4, Form::Values, "GdImage $image, int $red, int $green, int $blue", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagecolorexactalpha", fn(&tavun_fn_imagecolorexactalpha), 5, 5, Form::Values, "GdImage $image, int $red, int $green, int $blue, int $alpha", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagecolorexact", fn(&tavun_fn_imagecolorexact), 4, 4, Form::Values, "GdImage $image, int $red, int $green, int $blue", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagecolorresolvealpha", fn(&tavun_fn_imagecolorresolvealpha), 5, 5, Form::Values, "GdImage $image, int $red, int $green, int $blue, int $alpha", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagecolorresolve", fn(&tavun_fn_imagecolorresolve), 4, 4, Form::Values, "GdImage $image, int $red, int $green, int $blue", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagecolorset", fn(&tavun_fn_imagecolorset), 5, 6, Form::Values, "GdImage $image, int $color, int $red, int $green, int $blue, int $alpha = 0", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagecolorsforindex", fn(&tavun_fn_imagecolorsforindex), 2, 2, Form::Values, "GdImage $image, int $color", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagecolortransparent", fn(&tavun_fn_imagecolortransparent), 1, 2, Form::Values, "GdImage $image, ?int $color = null", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagecolorstotal", fn(&tavun_fn_imagecolorstotal), 1, 1, Form::Values, "GdImage $image", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagecolordeallocate", fn(&tavun_fn_imagecolordeallocate), 2, 2, Form::Values, "GdImage $image, int $color", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagecolormatch", fn(&tavun_fn_imagecolormatch), 2, 2, Form::Values, "GdImage $image1, GdImage $image2", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagepalettecopy", fn(&tavun_fn_imagepalettecopy), 2, 2, Form::Values, "GdImage $dst, GdImage $src", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagepalettetotruecolor", fn(&tavun_fn_imagepalettetotruecolor), 1, 1, Form::Values, "GdImage $image", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagetruecolortopalette", fn(&tavun_fn_imagetruecolortopalette), 3, 3, Form::Values, "GdImage $image, bool $dither, int $num_colors", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagesetpixel", fn(&tavun_fn_imagesetpixel), 4, 4, Form::Values, "GdImage $image, int $x, int $y, int $color", 0, Result::Value, module::ALL_OWN_RULES},
    {"imageline", fn(&tavun_fn_imageline), 6, 6, Form::Values, "GdImage $image, int $x1, int $y1, int $x2, int $y2, int $color", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagedashedline", fn(&tavun_fn_imagedashedline), 6, 6, Form::Values, "GdImage $image, int $x1, int $y1, int $x2, int $y2, int $color", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagerectangle", fn(&tavun_fn_imagerectangle), 6, 6, Form::Values, "GdImage $image, int $x1, int $y1, int $x2, int $y2, int $color", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagefilledrectangle", fn(&tavun_fn_imagefilledrectangle), 6, 6, Form::Values, "GdImage $image, int $x1, int $y1, int $x2, int $y2, int $color", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagearc", fn(&tavun_fn_imagearc), 8, 8, Form::Values, "GdImage $image, int $center_x, int $center_y, int $width, int $height, int $start_angle, int $end_angle, int $color", 0, Result::Value, module::ALL_OWN_RULES},
    {"imageellipse", fn(&tavun_fn_imageellipse), 6, 6, Form::Values, "GdImage $image, int $center_x, int $center_y, int $width, int $height, int $color", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagefilledarc", fn(&tavun_fn_imagefilledarc), 9, 9, Form::Values, "GdImage $image, int $center_x, int $center_y, int $width, int $height, int $start_angle, int $end_angle, int $color, int $style", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagefilledellipse", fn(&tavun_fn_imagefilledellipse), 6, 6, Form::Values, "GdImage $image, int $center_x, int $center_y, int $width, int $height, int $color", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagepolygon", fn(&tavun_fn_imagepolygon), 3, 4, Form::Values, "GdImage $image, array $points, int $num_points_or_color, ?int $color = null", 0, Result::Value, module::ALL_OWN_RULES},
    {"imageopenpolygon", fn(&tavun_fn_imageopenpolygon), 3, 4, Form::Values, "GdImage $image, array $points, int $num_points_or_color, ?int $color = null", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagefilledpolygon", fn(&tavun_fn_imagefilledpolygon), 3, 4, Form::Values, "GdImage $image, array $points, int $num_points_or_color, ?int $color = null", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagefill", fn(&tavun_fn_imagefill), 4, 4, Form::Values, "GdImage $image, int $x, int $y, int $color", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagefilltoborder", fn(&tavun_fn_imagefilltoborder), 5, 5, Form::Values, "GdImage $image, int $x, int $y, int $border_color, int $color", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagesetthickness", fn(&tavun_fn_imagesetthickness), 2, 2, Form::Values, "GdImage $image, int $thickness", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagesetstyle", fn(&tavun_fn_imagesetstyle), 2, 2, Form::Values, "GdImage $image, array $style", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagesetbrush", fn(&tavun_fn_imagesetbrush), 2, 2, Form::Values, "GdImage $image, GdImage $brush", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagesettile", fn(&tavun_fn_imagesettile), 2, 2, Form::Values, "GdImage $image, GdImage $tile", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagecopy", fn(&tavun_fn_imagecopy), 8, 8, Form::Values, "GdImage $dst_image, GdImage $src_image, int $dst_x, int $dst_y, int $src_x, int $src_y, int $src_width, int $src_height", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagecopymerge", fn(&tavun_fn_imagecopymerge), 9, 9, Form::Values, "GdImage $dst_image, GdImage $src_image, int $dst_x, int $dst_y, int $src_x, int $src_y, int $src_width, int $src_height, int $pct", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagecopymergegray", fn(&tavun_fn_imagecopymergegray), 9, 9, Form::Values, "GdImage $dst_image, GdImage $src_image, int $dst_x, int $dst_y, int $src_x, int $src_y, int $src_width, int $src_height, int $pct", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagecopyresized", fn(&tavun_fn_imagecopyresized), 10, 10, Form::Values, "GdImage $dst_image, GdImage $src_image, int $dst_x, int $dst_y, int $src_x, int $src_y, int $dst_width, int $dst_height, int $src_width, int $src_height", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagecopyresampled", fn(&tavun_fn_imagecopyresampled), 10, 10, Form::Values, "GdImage $dst_image, GdImage $src_image, int $dst_x, int $dst_y, int $src_x, int $src_y, int $dst_width, int $dst_height, int $src_width, int $src_height", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagescale", fn(&tavun_fn_imagescale), 2, 4, Form::Values, "GdImage $image, int $width, int $height = -1, int $mode = IMG_BILINEAR_FIXED", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagecrop", fn(&tavun_fn_imagecrop), 2, 2, Form::Values, "GdImage $image, array $rectangle", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagecropauto", fn(&tavun_fn_imagecropauto), 1, 4, Form::Values, "GdImage $image, int $mode = IMG_CROP_DEFAULT, float $threshold = 0.5, int $color = -1", 0, Result::Value, module::ALL_OWN_RULES},
    {"imageflip", fn(&tavun_fn_imageflip), 2, 2, Form::Values, "GdImage $image, int $mode", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagerotate", fn(&tavun_fn_imagerotate), 3, 4, Form::Values, "GdImage $image, float $angle, int $background_color, bool $ignore_transparent = false", 0, Result::Value, module::ALL_OWN_RULES},
    {"imageaffine", fn(&tavun_fn_imageaffine), 2, 3, Form::Values, "GdImage $image, array $affine, ?array $clip = null", 0, Result::Value, module::ALL_OWN_RULES},
    {"imageaffinematrixget", fn(&tavun_fn_imageaffinematrixget), 2, 2, Form::Values, "int $type, $options", 0, Result::Value, module::ALL_OWN_RULES},
    {"imageaffinematrixconcat", fn(&tavun_fn_imageaffinematrixconcat), 2, 2, Form::Values, "array $matrix1, array $matrix2", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagesetinterpolation", fn(&tavun_fn_imagesetinterpolation), 1, 2, Form::Values, "GdImage $image, int $method = IMG_BILINEAR_FIXED", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagegetinterpolation", fn(&tavun_fn_imagegetinterpolation), 1, 1, Form::Values, "GdImage $image", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagefilter", fn(&tavun_fn_imagefilter), 2, 6, Form::Values, "GdImage $image, int $filter, ...$args", 0, Result::Value, module::ALL_OWN_RULES},
    {"imageconvolution", fn(&tavun_fn_imageconvolution), 4, 4, Form::Values, "GdImage $image, array $matrix, float $divisor, float $offset", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagegammacorrect", fn(&tavun_fn_imagegammacorrect), 3, 3, Form::Values, "GdImage $image, float $input_gamma, float $output_gamma", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagemosaic", fn(&tavun_fn_imagemosaic), 5, 6, Form::Values, "GdImage $image, int $x, int $y, int $width, int $height, int $block_size = 10", 0, Result::Value, module::ALL_OWN_RULES},
    {"imageblurregion", fn(&tavun_fn_imageblurregion), 5, 6, Form::Values, "GdImage $image, int $x, int $y, int $width, int $height, int $radius = 6", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagecreatefromjpeg", fn(&tavun_fn_imagecreatefromjpeg), 1, 1, Form::Values, "string $filename", 0, Result::Value, module::ALL_OWN_RULES, 0x1},
    {"imagecreatefrompng", fn(&tavun_fn_imagecreatefrompng), 1, 1, Form::Values, "string $filename", 0, Result::Value, module::ALL_OWN_RULES, 0x1},
    {"imagecreatefromgif", fn(&tavun_fn_imagecreatefromgif), 1, 1, Form::Values, "string $filename", 0, Result::Value, module::ALL_OWN_RULES, 0x1},
    {"imagecreatefrombmp", fn(&tavun_fn_imagecreatefrombmp), 1, 1, Form::Values, "string $filename", 0, Result::Value, module::ALL_OWN_RULES, 0x1},
    {"imagecreatefromwebp", fn(&tavun_fn_imagecreatefromwebp), 1, 1, Form::Values, "string $filename", 0, Result::Value, module::ALL_OWN_RULES, 0x1},
    {"imagecreatefromstring", fn(&tavun_fn_imagecreatefromstring), 1, 1, Form::Values, "string $data", 0, Result::Value, module::ALL_OWN_RULES},
    {"imagecreatefromgd", fn(&tavun_fn_imagecreatefromgd), 1, 1, Form::Values, "string $filename", 0, Result::Value, module::ALL_OWN_RULES, 0x1},
    {"imagecreatefromgd2", fn(&tavun_fn_imagecreatefromgd2), 1, 1, Form::Values, "string $filename", 0, Result::Value, module::ALL_OWN_RULES, 0x1},
    {"imagecreatefromgd2part", fn(&tavun_fn_imagecreatefromgd2part), 5, 5, Form::Values, "string $filename, int $x, int $y, int $width, int $height", 0, Result::Value, module::ALL_OWN_RULES, 0x1},
    {"imagecreatefromtga", fn(&tavun_fn_imagecreatefromtga), 1, 1, Form::Values, "string $filename", 0, Result::Value, module::ALL_OWN_RULES, 0x1},
    {"imagecreatefromwbmp", fn(&tavun_fn_imagecreatefromwbmp), 1, 1, Form::Values, "string $filename", 0, Result::Value, module::ALL_OWN_RULES, 0x1},
    {"imagecreatefromxbm", fn(&tavun_fn_imagecreatefromxbm), 1, 1, Form::Values, "string $filename", 0, Result::Value, module::ALL_OWN_RULES, 0x1},
    {"imagecreatefromxpm", fn(&tavun_fn_imagecreatefromxpm), 1, 1, Form::Values, "string $filename", 0, Result::Value, module::ALL_OWN_RULES, 0x1},
    {"imagepng", fn(&tavun_fn_imagepng), 1, 2, Form::Values, "GdImage $image, $file = null", 0, Result::Value, module::ALL_OWN_RULES, 0x2},
    {"imagejpeg", fn(&tavun_fn_imagejpeg), 1, 3, Form::Values, "GdImage $image, $file = null, int $quality = -1", 0, Result::Value, module::ALL_OWN_RULES, 0x2},
    {"imagegif", fn(&tavun_fn_imagegif), 1, 2, Form::Values, "GdImage $image, $file = null", 0, Result::Value, module::ALL_OWN_RULES, 0x2},
    {"imagewebp", fn(&tavun_fn_imagewebp), 1, 2, Form::Values, "GdImage $image, $file = null", 0, Result::Value, module::ALL_OWN_RULES, 0x2},
    {"imagebmp", fn(&tavun_fn_imagebmp), 1, 2, Form::Values, "GdImage $image, $file = null", 0, Result::Value, module::ALL_OWN_RULES, 0x2},
    {"imagegd", fn(&tavun_fn_imagegd), 1, 2, Form::Values, "GdImage $image, ?string $file = null", 0, Result::Value, module::ALL_OWN_RULES, 0x2},
    {"imagegd2", fn(&tavun_fn_imagegd2), 1, 2, Form::Values, "GdImage $image, ?string $file = null", 0, Result::Value, module::ALL_OWN_RULES, 0x2},
    {"imagewbmp", fn(&tavun_fn_imagewbmp), 1, 3, Form::Values, "GdImage $image, $file = null, ?int $foreground_color = null", 0, Result::Value, module::ALL_OWN_RULES, 0x2},
    {"imagexbm", fn(&tavun_fn_imagexbm), 2, 3, Form::Values, "GdImage $image, ?string $filename, ?int $foreground_color = null", 0, Result::Value, module::ALL_OWN_RULES, 0x2},
    {"imageico", fn(&tavun_fn_imageico), 2, 3, Form::Values, "GdImage $image, ?string $file, array|int|null $sizes = null", 0, Result::Value, module::ALL_OWN_RULES, 0x2},
};

}  // namespace

}  // namespace tavun::media_image

namespace tavun::media_image {
namespace {
// A GD image value's payload is its collector block.
const module::ResourceKind KINDS[] = {
    {.order = 100, .name = "GD image", .type_code = TAVUN_T_GD_IMAGE, .payload_block = true},
};
}  // namespace
}  // namespace tavun::media_image

namespace tavun::module {
extern const Module GD_MODULE;
const Module GD_MODULE = {
    .name = "gd",
    .builtins = tavun::media_image::BUILTINS,
    .resource_kinds = tavun::media_image::KINDS,
};
}  // namespace tavun::module
