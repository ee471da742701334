// The GD text built-ins: the five built-in fonts by number (a font number
// only picks a pixel size and a character cell; no bitmap font data is
// kept), imageloadfont (which picks a built-in font by the file's glyph
// height), and outline-font text and boxes, whose font file argument is
// converted and then not used: every one draws with the glyph cache
// through GdImage::draw_text.
#pragma once

#include "tavun.h"

namespace tavun::media_image {

// imagestring and imagechar: one character per cell, y the top of the cell.
enum class CellText { string, char_ };
Pval cell_text(CellText kind, Pval image, Pval font, Pval x, Pval y, Pval text, Pval colour);
// imagestringup and imagecharup: one turned run upward from (x, y).
Pval turned_text(CellText kind, Pval image, Pval font, Pval x, Pval y, Pval text, Pval colour);
inline Pval imagestring(Pval im, Pval f, Pval x, Pval y, Pval s, Pval c) { return cell_text(CellText::string, im, f, x, y, s, c); }
inline Pval imagechar(Pval im, Pval f, Pval x, Pval y, Pval s, Pval c) { return cell_text(CellText::char_, im, f, x, y, s, c); }
inline Pval imagestringup(Pval im, Pval f, Pval x, Pval y, Pval s, Pval c) { return turned_text(CellText::string, im, f, x, y, s, c); }
inline Pval imagecharup(Pval im, Pval f, Pval x, Pval y, Pval s, Pval c) { return turned_text(CellText::char_, im, f, x, y, s, c); }
Pval imagefontwidth(Pval font);
Pval imagefontheight(Pval font);
Pval imageloadfont(Pval file);
// imagettftext and imagefttext (whose options are ignored).
Pval imagettftext(Pval image, Pval size, Pval angle, Pval x, Pval y, Pval colour, Pval font_file, Pval text);
Pval imagefttext(Pval image, Pval size, Pval angle, Pval x, Pval y, Pval colour, Pval font_file, Pval text,
                 Pval options);
// imagettfbbox and imageftbbox (whose options are ignored).
Pval imagettfbbox(Pval size, Pval angle, Pval font_file, Pval text);
Pval imageftbbox(Pval size, Pval angle, Pval font_file, Pval text, Pval options);

}  // namespace tavun::media_image
