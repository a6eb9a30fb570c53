// A small option reader shared by the subcommands: "--name value" pairs and "--flag" switches.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

namespace lumvex::tools {

class Options {
public:
    Options(int argc, char** argv) : argc_(argc), argv_(argv) {}

    // The value after --name, or fallback.
    std::string text(const char* name, const std::string& fallback = "") const {
        for (int i = 0; i + 1 < argc_; ++i) {
            if (std::strcmp(argv_[i], name) == 0) return argv_[i + 1];
        }
        return fallback;
    }
    // The value after --name as a number, or fallback when absent or not a number.
    double number(const char* name, double fallback) const {
        std::string value = text(name);
        if (value.empty()) return fallback;
        char* end = nullptr;
        double parsed = std::strtod(value.c_str(), &end);
        return end != nullptr && *end == '\0' ? parsed : fallback;
    }
    bool flag(const char* name) const {
        for (int i = 0; i < argc_; ++i) {
            if (std::strcmp(argv_[i], name) == 0) return true;
        }
        return false;
    }

private:
    int argc_;
    char** argv_;
};

// Finds the discovered device with the identifier among cameras (or microphones); the caller owns
// the returned handle. Null when there is none.
void* findCamera(const std::string& id);
void* findMicrophone(const std::string& id);

}  // namespace lumvex::tools
