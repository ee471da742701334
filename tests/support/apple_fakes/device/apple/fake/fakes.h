// The fake frameworks' install functions (one per file of fake/) and what
// they share.
#pragma once

#include "device/apple/frameworks.h"
#include "support/fatal.h"

namespace tavun::device::apple::fake {

void install_foundation(Symbols& s);
void install_appkit(Symbols& s);
void install_avfoundation(Symbols& s);
void install_corefoundation(Symbols& s);
void install_coregraphics(Symbols& s);
void install_imageio(Symbols& s);
void install_coremedia(Symbols& s);
void install_corevideo(Symbols& s);
void install_iokit(Symbols& s);
void install_videotoolbox(Symbols& s);
void install_audiotoolbox(Symbols& s);
// The working buffers of fake/codecs.cpp, added to CoreMedia and CoreVideo.
void add_media_buffers(Symbols& s);
void add_pixel_buffers(Symbols& s);

[[noreturn]] void fatal_index(unsigned long index);

}  // namespace tavun::device::apple::fake
