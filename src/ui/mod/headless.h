// ui/mod/headless: whether a UI runs without a window system.
//
// The environment asks for it with UI_HEADLESS or TAVUN_UI_HEADLESS (set,
// the empty text included, to valid UTF-8): a new UI context starts
// headless then, and the window system chosen at first use is the fake.
// This is the one place that reads those variables. ui_set_headless
// changes the calling thread's flag later; the device layer asks the flag
// through the UI record (virtual devices follow it).
#pragma once

namespace tavun::ui {

bool headless_requested();
// The calling thread's headless flag: its context's, or what a new context
// would start with while it has none. Reads no borrow, so the device layer
// may ask while the context is borrowed or the collector shuts down.
bool thread_headless();

}  // namespace tavun::ui
