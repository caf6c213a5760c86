// The usual device of a serial port number on Linux: port 1 is the first UART.
#include "IOLink.h"

namespace halvex_io {

std::string DefaultSerialDevice(uint32_t port) {
    return "/dev/ttyS" + std::to_string(port - 1);
}

} // namespace halvex_io
