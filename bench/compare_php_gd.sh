#!/usr/bin/env bash
# Times bench_gd's calls in php-cli with its GD extension over the same
# 4000 x 3000 true-colour image, and its resampling, rotation, blur and PNG
# and JPEG writing over a photo-like image, and prints each beside ours with
# the ratio.
# Usage: bench/compare_php_gd.sh <build-dir>
set -euo pipefail
BUILD=${1:-build-release}
source "$(dirname "${BASH_SOURCE[0]}")/compare_lib.sh"
php_ms() {  # $1: PHP statement timed, $2: repetitions; milliseconds per repetition
  php -d memory_limit=-1 -r '$im = imagecreatetruecolor(4000, 3000); $c = 0; $__reps='"$2"'; $__t0=hrtime(true); for($__r=0;$__r<$__reps;$__r++){ '"$1"' } echo (hrtime(true)-$__t0)/($__reps*1e6), "\n";'
}
declare -A PHP
PHP[BM_FilledRectangle]=$(php_ms '$c = $c == 0xFF0000 ? 0x00FF00 : 0xFF0000; imagefilledrectangle($im, 0, 0, 3999, 2999, $c);' 20)
PHP[BM_FilledRectangleBlended]=$(php_ms 'imagefilledrectangle($im, 0, 0, 3999, 2999, 0x40FFFFFF);' 10)
PHP[BM_Lines1000]=$(php_ms 'for ($i = 0; $i < 1000; $i++) imageline($im, 0, $i * 3, 3999, 2999 - $i * 3, 0x0000FF);' 5)
PHP[BM_FillWholeImage]=$(php_ms '$c = $c == 0x123456 ? 0 : 0x123456; imagefill($im, 2000, 1500, $c);' 5)
# The photo-like image of bench_gd, drawn pixel by pixel (not timed).
PHOTO='function photo($w, $h) { $im = imagecreatetruecolor($w, $h); for ($y = 0; $y < $h; $y++) for ($x = 0; $x < $w; $x++) imagesetpixel($im, $x, $y, ((intdiv($x * 255, $w) + ($x * $y) % 7) & 255) << 16 | ((intdiv($y * 255, $h) + ($x ^ $y) % 5) & 255) << 8 | ((intdiv(($x + $y) * 127, $w + $h) + $x % 3) & 255)); return $im; }'
photo_ms() {  # $1: setup, $2: PHP statement timed, $3: repetitions
  php -d memory_limit=-1 -r "$PHOTO"' '"$1"' $__reps='"$3"'; $__t0=hrtime(true); for($__r=0;$__r<$__reps;$__r++){ '"$2"' } echo (hrtime(true)-$__t0)/($__reps*1e6), "\n";'
}
PHP[BM_CopyResampled4000x3000To800x600]=$(photo_ms '$src = photo(4000, 3000); $dst = imagecreatetruecolor(800, 600);' 'imagecopyresampled($dst, $src, 0, 0, 0, 0, 800, 600, 4000, 3000);' 5)
PHP[BM_Rotate30]=$(photo_ms '$src = photo(2000, 1500);' '$r = imagerotate($src, 30, 0);' 5)
PHP[BM_FilterGaussianBlur]=$(photo_ms '$im = photo(2000, 1500);' 'imagefilter($im, IMG_FILTER_GAUSSIAN_BLUR);' 5)
PHP[BM_WritePng]=$(photo_ms '$im = photo(2000, 1500); $p = "/tmp/tavun_php_gd_" . getmypid() . ".png";' 'imagepng($im, $p);' 3)
PHP[BM_WriteJpeg]=$(photo_ms '$im = photo(2000, 1500); $p = "/tmp/tavun_php_gd_" . getmypid() . ".jpg";' 'imagejpeg($im, $p);' 5)
rm -f /tmp/tavun_php_gd_*.png /tmp/tavun_php_gd_*.jpg
compare_table bench_gd 28 ms/op 1e3 2
