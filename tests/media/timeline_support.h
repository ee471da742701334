// Shared support of the timeline tests: option arrays written as nested
// initialiser lists, raised RuntimeException texts, small pictures.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

#include "errors/errors.h"
#include "tavun.h"
#include "image_codec/image.h"
#include "value/array.h"
#include "value/pval.h"

namespace timeline_test {

using ::Pval;

// Short wrappers over the tavun::value constructors let a test write nested options in one
// expression, with A and L each filling a TavunArray and wrapping it as a value that can be nested
// again.
inline Pval S(const std::string& s) { return tavun::value::from_str(s); }
inline Pval N(double d) { return tavun::value::floating(d); }
inline Pval I(int64_t i) { return tavun::value::integer(i); }
inline Pval B(bool b) { return tavun::value::boolean(b); }
inline Pval Null() { return tavun::value::null(); }

// An array with string keys, in the given order.
inline Pval A(std::initializer_list<std::pair<const char*, Pval>> items) {
    tavun::TavunArray a = tavun::TavunArray::with_capacity(items.size());
    for (const auto& [k, v] : items) a.set(tavun::value::from_str(k), v);
    return tavun::value::from_array(a);
}

// A list.
inline Pval L(std::initializer_list<Pval> items) {
    tavun::TavunArray a = tavun::TavunArray::with_capacity(items.size());
    for (Pval v : items) a.push(v);
    return tavun::value::from_array(a);
}

// The class check does not end the test, so the message is still returned for comparison.
// Exceptions of other types pass through to the caller.
inline std::string raised_by(const std::function<void()>& f) {
    try {
        f();
    } catch (const tavun::errors::Raise& r) {
        EXPECT_EQ(r.class_name(), "RuntimeException");
        return r.message();
    }
    return "(nothing raised)";
}

inline tavun::image_codec::RgbaImage solid(uint32_t w, uint32_t h, uint32_t px) {
    tavun::image_codec::RgbaImage img;
    img.width = w;
    img.height = h;
    // Widening w first makes the product size_t, so large sizes do not wrap at 32 bits. The pixel
    // value is alpha, red, green, blue from the top byte down.
    img.pixels.assign(size_t{w} * h, px);
    return img;
}

}  // namespace timeline_test
