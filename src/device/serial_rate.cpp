// A serial rate outside the termios B-constant table, set through BOTHER
// with the kernel's termios2 (its header clashes with <termios.h>, so this
// file stays apart).
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace tavun::device::serial {

bool set_custom_rate(int fd, uint32_t baud) {
    struct termios2 t {};
    if (::ioctl(fd, TCGETS2, &t) != 0) return false;
    t.c_cflag &= ~CBAUD;
    t.c_cflag |= BOTHER;
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    t.c_cflag &= ~(CBAUD << IBSHIFT);
    t.c_cflag |= BOTHER << IBSHIFT;
    if (::ioctl(fd, TCSETS2, &t) != 0) return false;
    struct termios2 back {};
    return ::ioctl(fd, TCGETS2, &back) == 0 && back.c_ospeed == baud;
}

}  // namespace tavun::device::serial
