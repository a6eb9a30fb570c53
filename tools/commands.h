// The subcommands of the lumvex command-line host; each takes the arguments after its name.
#pragma once

namespace lumvex::tools {

int runDevices(int argc, char** argv);
int runStream(int argc, char** argv);
int runSnapshot(int argc, char** argv);
int runControls(int argc, char** argv);
int runPhoto(int argc, char** argv);
int runRecord(int argc, char** argv);
int runSpectrum(int argc, char** argv);

}  // namespace lumvex::tools
