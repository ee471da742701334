// channels.h - Tavun\Native\Android and Tavun\Native\Ios, the PHP faces of
// the phone host applications: classes of static methods that turn each
// operation into one call of Device::native ("android." and "ios." method
// names, a payload array and, where one is given, a callable the host calls
// back later). On a desktop Device::native fails, so every method that
// makes a native call ends in its exception there; `available` tells.
//
// The Android class owns the typed-extras encoding ([name, tag, value] with
// the tags bytes, long, int, bool, double, float, string, strings, bundle
// and null) with which intent extras cross the channel both ways. Each class
// registers its host listener once (a registered function, not a closure)
// and hands every incoming intent or URL to all its PHP listeners in
// registration order. The listener lists and flags are per thread roots.
//
// Hand-compiled code on the support layer; reaches the runtime only through
// tavun.h.
#pragma once

#include <cstdint>

#include "compiled.h"

namespace tavun::native {

// Registers Tavun\Native\Android under `class_id` with its methods in this
// order: available, package, self, start, startForResult, broadcast, query,
// listen, extra, encodeIntent, decodeTyped, doneCallback, __construct.
void register_android(uint32_t class_id);
// Registers Tavun\Native\Ios under `class_id`: available, self, open,
// canOpen, pasteboardSet, pasteboardGet, listen, __construct.
void register_ios(uint32_t class_id);

// Direct entries of the operations the connectors use.
Pval android_available();
Pval android_package(Pval name);
Pval android_self();
Pval android_start(Pval intent, Pval done);
Pval android_start_for_result(Pval intent, Pval callback);
Pval android_broadcast(Pval intent, Pval permission, Pval done);
Pval android_query(Pval uri, Pval projection, Pval selection, Pval args, Pval sort, Pval limit);
Pval android_listen(Pval callback);
Pval android_encode_intent(Pval intent);
Pval android_decode_typed(Pval items);
Pval android_done_callback(Pval done);
Pval ios_available();
Pval ios_self();
Pval ios_open(Pval url, Pval universal, Pval done);
Pval ios_can_open(Pval url);
Pval ios_pasteboard_set(Pval type, Pval data);
Pval ios_pasteboard_get(Pval type);
Pval ios_listen(Pval callback);

// The thread's listener lists back at their start values (empty, not
// listening): tests, between cases that each stand for a fresh program.
void reset_channels();

}  // namespace tavun::native
