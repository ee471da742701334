// The stand-in of the custom serial rate request (see serial_speed.h).
// The kernel's termios2 header clashes with <termios.h>, so this file stays
// apart from the serial backend.
#include "device/apple/serial_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>

namespace tavun::device::apple::rt {
namespace {
std::atomic<unsigned long> last{0};
}

int ioctl_iossiospeed(int fd, unsigned long speed) {
    last.store(speed);
    struct termios2 t {};
    if (::ioctl(fd, TCGETS2, &t) != 0) return -1;
    if (speed == 0 || speed > UINT32_MAX) {
        errno = EINVAL;
        return -1;
    }
    t.c_cflag &= ~CBAUD;
    t.c_cflag |= BOTHER;
    t.c_ispeed = static_cast<speed_t>(speed);
    t.c_ospeed = static_cast<speed_t>(speed);
    t.c_cflag &= ~(CBAUD << IBSHIFT);
    t.c_cflag |= BOTHER << IBSHIFT;
    return ::ioctl(fd, TCSETS2, &t);
}

unsigned long last_iossiospeed() { return last.load(); }

}  // namespace tavun::device::apple::rt
