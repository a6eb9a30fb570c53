/* A tiny host: lists the virtual handset's cameras and microphones through the installed package. */
#include <lumvex.h>
#include <lumvex_virtual.h>
#include <stdio.h>

/* Exits 0 only if both listings succeed and find two devices each, so a build script can go by the
   exit code. */
int main(void) {
    void* devices[8];
    int count = 0;
    int32_t mics = 0;
    char id[LXMediaDeviceStringSize];
    LXVirtualHandsetActivate();
    if (LXGetCameraDevices(devices, 8, &count) != LXStatusOk || count != 2) return 1;
    for (int i = 0; i < count; i++) {
        LXMediaDeviceGetUniqueID(devices[i], id);
        printf("camera %s flags 0x%x\n", id, (unsigned)LXMediaDeviceGetFlags(devices[i]));
        LXReleaseMediaDevice(devices[i]);
    }
    /* A null array with capacity 0 asks for the count alone, so there are no handles to release. */
    if (LXGetAudioDevices(NULL, 0, &mics) != LXStatusOk || mics != 2) return 1;
    printf("%d microphones, version %.1f\n", (int)mics, LumvexVersionNumber);
    return 0;
}
