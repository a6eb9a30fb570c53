// Copying text into a host's fixed-size destination.
#pragma once

#include <cstddef>
#include <string_view>

namespace lumvex {

// Copies text into destination of capacity bytes, always zero-terminated; text that would not fit
// is cut at the last UTF-8 character boundary that fits. Nothing is written past capacity.
void copyTextToDestination(std::string_view text, char* destination, size_t capacity);

}  // namespace lumvex
