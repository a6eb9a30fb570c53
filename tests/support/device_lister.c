/* lumvex-test-lister cameras|microphones: a host that lists one kind of device of the machine's own
 * platform (it never activates the virtual handset) and prints each log line the library gives,
 * "log: " first, then "count: N". Tests start it with an environment of their choosing. */
#include <lumvex.h>
#include <stdio.h>
#include <string.h>

static void printLine(void* context, const char* line) {
    (void)context;
    printf("log: %s\n", line);
    fflush(stdout);
}

int main(int argc, char** argv) {
    int32_t count = -1;
    LXStatus status = LXStatusOk;
    if (argc != 2 || (strcmp(argv[1], "cameras") != 0 && strcmp(argv[1], "microphones") != 0)) {
        fprintf(stderr, "usage: lumvex-test-lister cameras|microphones\n");
        return 2;
    }
    LXSetLogHandler(printLine, NULL);
    if (strcmp(argv[1], "cameras") == 0) {
        void* devices[16];
        status = LXGetCameraDevices(devices, 16, &count);
        for (int32_t i = 0; status == LXStatusOk && i < count && i < 16; i++) LXReleaseMediaDevice(devices[i]);
    } else {
        status = LXGetAudioDevices(NULL, 0, &count);
    }
    printf("count: %d\n", (int)count);
    return status == LXStatusOk ? 0 : 1;
}
