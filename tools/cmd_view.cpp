// lumvex view: serves a local web page with a camera's live picture and controls, photos, and a
// microphone's level and power spectrum (view_server.cpp).
#include <memory>
#include <string>

#include "arguments.h"
#include "commands.h"
#include "view_server.h"

namespace lumvex::tools {

// Declares the view subcommand and its options, and leaves in run a call to runView, which does
// the serving. Nothing starts during parsing: the callback only stores the work, and the caller's
// run, captured by reference, must still exist at that point.
void addViewCommand(CLI::App& app, Run& run) {
    CLI::App* command = addCommand(
        app, "view",
        "serve a web page with a camera's live picture (switchable), its controls, photos with their Exif "
        "values, and a microphone's level and power spectrum; prints the address to open");
    // Shared because parsing writes into these fields after this function has returned. The
    // callback and then run each hold a copy of the pointer, so runView gets a reference to
    // options that are still alive.
    auto options = std::make_shared<ViewOptions>();
    command
        ->add_option("--listen", options->listen,
                     "the address and port to listen on (default 127.0.0.1, port 8080 or the next free one; port 0 "
                     "takes any free port). On an address other than 127.0.0.1, ::1 or localhost every request must "
                     "carry the token printed at start, or gets 403")
        ->type_name("ADDR:PORT");
    command->add_flag("--read-only", options->readOnly,
                      "the page shows the picture, the figures and photos but refuses every change of camera, "
                      "microphone or control (403)");
    command->add_option("--camera", options->camera, "the camera shown first (default: the default camera)")
        ->type_name("ID");
    command->add_option("--mic", options->mic, "the microphone heard first (default: the first)")->type_name("ID");
    command
        ->add_option("--seconds", options->seconds, "stop after this many seconds (default: run until Ctrl-C)")
        ->type_name("S")
        ->check(realNumber(0, 1e6, true));
    // The inner lambda captures only the options, so the stored work does not depend on this
    // callback or on the command object.
    command->callback([&run, options] { run = [options] { return runView(*options); }; });
}

}  // namespace lumvex::tools
