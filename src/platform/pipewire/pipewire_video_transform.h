// A node's video transform (SPA_META_VideoTransform, which PipeWire's libcamera source sets from the
// sensor's mounting: what was done to each buffer's picture) as what a camera image can carry.
//
// Every transform is a turn, or a top-to-bottom flip followed by a turn. The flip is the image's own
// (its rows are bottom-up, so its mirror flag is set); the turn is not carried by an image, and is
// named for the host as the orientation of LXPixelBufferOutputConvert that, after the flip, shows
// the picture upright.
#pragma once

#include <spa/buffer/meta.h>

#include <cstdint>

namespace lumvex::platform::pipewire {

struct VideoTransformParts {
    bool known;         // a transform of spa_meta_videotransform_value; any other is taken as none
    bool rowsBottomUp;  // the flip
    // The turn that completes the picture after the flip, as an LXImageOrientation: 1 a quarter
    // turn counter-clockwise, 2 a quarter turn clockwise, 3 none, 4 a half turn.
    int32_t orientation;
    const char* name;  // the transform's name in SPA's terms
};

// PipeWire's turns are counter-clockwise, and "Flipped" is a reflection about the vertical axis,
// that is a top-to-bottom flip and a half turn; a reflection undoes itself, a turn is undone by the
// opposite turn.
constexpr VideoTransformParts videoTransformParts(uint32_t transform) {
    switch (transform) {
        case SPA_META_TRANSFORMATION_None: return {true, false, 3, "None"};
        case SPA_META_TRANSFORMATION_90: return {true, false, 2, "90"};
        case SPA_META_TRANSFORMATION_180: return {true, false, 4, "180"};
        case SPA_META_TRANSFORMATION_270: return {true, false, 1, "270"};
        case SPA_META_TRANSFORMATION_Flipped: return {true, true, 4, "Flipped"};
        case SPA_META_TRANSFORMATION_Flipped90: return {true, true, 2, "Flipped90"};
        case SPA_META_TRANSFORMATION_Flipped180: return {true, true, 3, "Flipped180"};
        case SPA_META_TRANSFORMATION_Flipped270: return {true, true, 1, "Flipped270"};
        default: return {false, false, 3, "unknown"};
    }
}

}  // namespace lumvex::platform::pipewire
