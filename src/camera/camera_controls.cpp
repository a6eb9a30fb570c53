// Camera controls: not built yet; getters report zeros and setters change nothing.
#include "lumvex.h"

namespace {
void zero2(float* a, float* b) {
    if (a != nullptr) *a = 0;
    if (b != nullptr) *b = 0;
}
void zero2(int* a, int* b) {
    if (a != nullptr) *a = 0;
    if (b != nullptr) *b = 0;
}
}  // namespace

extern "C" {
LUMVEX_API void LXCameraDeviceFieldOfView(void*, float* h, float* v) { zero2(h, v); }
LUMVEX_API void LXCameraDeviceExposureBiasRange(void*, float* min, float* max) { zero2(min, max); }
LUMVEX_API void LXCameraDeviceExposureDurationRange(void*, float* min, float* max) { zero2(min, max); }
LUMVEX_API void LXCameraDeviceISORange(void*, float* min, float* max) { zero2(min, max); }
LUMVEX_API void LXCameraDeviceZoomRange(void*, float* min, float* max) { zero2(min, max); }
LUMVEX_API void LXCameraDevicePreviewResolution(void*, int* w, int* h) { zero2(w, h); }
LUMVEX_API void LXCameraDeviceSetPreviewResolution(void*, int, int) {}
LUMVEX_API void LXCameraDevicePhotoResolution(void*, int* w, int* h) { zero2(w, h); }
LUMVEX_API void LXCameraDeviceSetPhotoResolution(void*, int, int) {}
LUMVEX_API int LXCameraDeviceFrameRate(void*) { return 0; }
LUMVEX_API void LXCameraDeviceSetFrameRate(void*, int) {}
LUMVEX_API int LXCameraDeviceExposureMode(void*) { return 0; }
LUMVEX_API void LXCameraDeviceSetExposureMode(void*, int) {}
LUMVEX_API float LXCameraDeviceExposureBias(void*) { return 0; }
LUMVEX_API void LXCameraDeviceSetExposureBias(void*, float) {}
LUMVEX_API void LXCameraDeviceSetExposurePoint(void*, float, float) {}
LUMVEX_API void LXCameraDeviceSetExposureDuration(void*, float, float) {}
LUMVEX_API int LXCameraDeviceFlashMode(void*) { return 0; }
LUMVEX_API void LXCameraDeviceSetFlashMode(void*, int) {}
LUMVEX_API int LXCameraDeviceFocusMode(void*) { return 0; }
LUMVEX_API void LXCameraDeviceSetFocusMode(void*, int) {}
LUMVEX_API void LXCameraDeviceSetFocusPoint(void*, float, float) {}
LUMVEX_API int LXCameraDeviceTorchMode(void*) { return 0; }
LUMVEX_API void LXCameraDeviceSetTorchMode(void*, int) {}
LUMVEX_API int LXCameraDeviceVideoStabilizationMode(void*) { return 0; }
LUMVEX_API void LXCameraDeviceSetVideoStabilizationMode(void*, int) {}
LUMVEX_API int LXCameraDeviceWhiteBalanceMode(void*) { return 0; }
LUMVEX_API void LXCameraDeviceSetWhiteBalanceMode(void*, int) {}
LUMVEX_API float LXCameraDeviceZoomRatio(void*) { return 0; }
LUMVEX_API void LXCameraDeviceSetZoomRatio(void*, float) {}
}
