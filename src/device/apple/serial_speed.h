// device/apple/serial_speed: the platform's custom serial rate request
// (`ioctl` IOSSIOSPEED). This build has no such request; its stand-in
// (serial_speed.cpp) sets the rate with the kernel's termios2 and keeps the
// last rate asked for, so that tests see what the backend asked.
#pragma once

#include <cstdint>

namespace tavun::device::apple::rt {

// 0 on success, else -1 with errno set.
int ioctl_iossiospeed(int fd, unsigned long speed);
// The rate of the latest request (0 before any).
unsigned long last_iossiospeed();

}  // namespace tavun::device::apple::rt
