// lumvex: the command-line host of the library, on the virtual handset.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "lumvex_virtual.h"

namespace {

struct Command {
    const char* name;
    int (*run)(int argc, char** argv);
    const char* usage;
};

const Command kCommands[] = {
    {"devices", lumvex::tools::runDevices, "devices                      list every camera and microphone"},
    {"stream", lumvex::tools::runStream, "stream --camera ID --frames N  stream preview frames"},
    {"snapshot", lumvex::tools::runSnapshot,
     "snapshot --camera ID [--orientation N] [--mirror] --out frame.png"},
    {"controls", lumvex::tools::runControls, "controls --camera ID          formats, ranges and settings"},
    {"photo", lumvex::tools::runPhoto, "photo --camera ID --out photo.png"},
    {"record", lumvex::tools::runRecord,
     "record --mic ID --seconds S [--rate R] [--channels C] [--aec] --out rec.wav"},
    {"spectrum", lumvex::tools::runSpectrum, "spectrum --mic ID [--seconds S] [--size N]"},
};

int usage() {
    std::fprintf(stderr, "usage: lumvex COMMAND [OPTIONS]\n\ncommands:\n");
    for (const Command& c : kCommands) std::fprintf(stderr, "  %s\n", c.usage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    LXVirtualHandsetActivate();
    for (const Command& c : kCommands) {
        if (std::strcmp(argv[1], c.name) == 0) return c.run(argc - 2, argv + 2);
    }
    std::fprintf(stderr, "lumvex: unknown command '%s'\n", argv[1]);
    return usage();
}
