// lumvex view: a local web page with the live picture of a camera, its controls, photos, and a
// microphone's level and power spectrum. The HTTP side is cpp-httplib; the page's files are built
// into the program (view_page.h, generated from tools/view/).
#pragma once

#include <string>

namespace lumvex::tools {

struct ViewOptions {
    std::string listen;   // ADDR:PORT; empty: 127.0.0.1, port 8080 or the next free one
    bool readOnly = false;
    std::string camera;   // the camera shown first; empty: the default camera, else the first
    std::string mic;      // the microphone heard first; empty: the first
    double seconds = 0;   // stop after this long; 0: until Ctrl-C
};

// Serves the page until Ctrl-C (or options.seconds); returns an ExitStatus.
int runView(const ViewOptions& options);

}  // namespace lumvex::tools
