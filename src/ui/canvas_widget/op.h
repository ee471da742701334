// ui/canvas_widget/op: one recorded drawing call of a Canvas widget. The
// widget keeps its calls as a list of these and replays it on every frame
// (ui/canvas_widget/canvas_widget.h). Coordinates and lengths are logical
// pixels relative to the widget's top-left corner, colours ARGB words,
// angles degrees. An operation never changes once made; an ImagePixels
// operation owns the pixels copied when it was made, an ImageFile one only
// its path (decoded through the process image cache when painted).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "image_codec/image.h"

namespace tavun::ui {

namespace canvas_ops {
using Points = std::vector<std::pair<float, float>>;
struct FillRect {
    float x, y, w, h;
    uint32_t colour;
    float radius;
};
struct StrokeRect {
    float x, y, w, h;
    uint32_t colour;
    float width, radius;
};
struct Line {
    float x1, y1, x2, y2;
    uint32_t colour;
    float width;
};
struct FillCircle {
    float cx, cy, r;
    uint32_t colour;
};
struct StrokeCircle {
    float cx, cy, r;
    uint32_t colour;
    float width;
};
struct Arc {
    float cx, cy, r, start, end;
    uint32_t colour;
    float width;
};
struct Polyline {
    Points points;
    uint32_t colour;
    float width;
    bool closed;
};
struct FillPolygon {
    Points points;
    uint32_t colour;
};
struct FillText {
    std::string text;
    float x, y;
    uint32_t colour;
    int32_t size;  // at least 6
    bool bold;
};
struct ImageFile {
    std::string path;
    float x, y, w, h;
};
struct ImagePixels {
    std::shared_ptr<const image_codec::RgbaImage> image;
    float x, y, w, h;
};
struct Arrow {
    float x1, y1, x2, y2, width;
    uint32_t colour;
    float head;
};
}  // namespace canvas_ops

using CanvasOp = std::variant<canvas_ops::FillRect, canvas_ops::StrokeRect, canvas_ops::Line, canvas_ops::FillCircle,
                              canvas_ops::StrokeCircle, canvas_ops::Arc, canvas_ops::Polyline,
                              canvas_ops::FillPolygon, canvas_ops::FillText, canvas_ops::ImageFile,
                              canvas_ops::ImagePixels, canvas_ops::Arrow>;

}  // namespace tavun::ui
