#include "host/strings.h"

#include <cstring>

namespace lumvex {

void copyTextToDestination(std::string_view text, char* destination, size_t capacity) {
    if (destination == nullptr || capacity == 0) return;
    size_t length = text.size();
    if (length > capacity - 1) {
        length = capacity - 1;
        // Step back over continuation bytes (10xxxxxx) so that no character is split: at most three,
        // the most a character has. Text that is not UTF-8 may hold longer runs; it is cut there.
        for (int step = 0; step < 3 && length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80;
             ++step) {
            --length;
        }
    }
    std::memcpy(destination, text.data(), length);
    destination[length] = '\0';
}

}  // namespace lumvex
