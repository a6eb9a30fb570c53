# Where the installed library lies, relative to this directory; the CMake install writes it.
LIBRARY = None
