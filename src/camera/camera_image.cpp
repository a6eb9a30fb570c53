// Camera images: not built yet; no image exists, so every accessor gives its null answer.
#include "lumvex.h"

extern "C" {
LUMVEX_API uint8_t* LXCameraImageData(void*) { return nullptr; }
LUMVEX_API int32_t LXCameraImageDataSize(void*) { return 0; }
LUMVEX_API int32_t LXCameraImageFormat(void*) { return 0; }
LUMVEX_API int32_t LXCameraImageWidth(void*) { return 0; }
LUMVEX_API int32_t LXCameraImageHeight(void*) { return 0; }
LUMVEX_API int32_t LXCameraImageRowStride(void*) { return 0; }
LUMVEX_API uint64_t LXCameraImageTimestamp(void*) { return 0; }
LUMVEX_API bool LXCameraImageVerticallyMirrored(void*) { return false; }
LUMVEX_API int32_t LXCameraImagePlaneCount(void*) { return 0; }
LUMVEX_API uint8_t* LXCameraImagePlaneData(void*, int32_t) { return nullptr; }
LUMVEX_API int32_t LXCameraImagePlaneDataSize(void*, int32_t) { return 0; }
LUMVEX_API int32_t LXCameraImagePlaneWidth(void*, int32_t) { return 0; }
LUMVEX_API int32_t LXCameraImagePlaneHeight(void*, int32_t) { return 0; }
LUMVEX_API int32_t LXCameraImagePlanePixelStride(void*, int32_t plane) { return plane <= 0 ? 1 : 2; }
LUMVEX_API int32_t LXCameraImagePlaneRowStride(void*, int32_t) { return 0; }
LUMVEX_API bool LXCameraImageMetadata(void*, LXImageMetadataKey, float*, int32_t) { return false; }
LUMVEX_API void LXCameraDeviceCapturePhoto(void*, LXSampleBufferHandler, void*) {}
}
