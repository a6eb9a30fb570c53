// Argument checks shared by the commands (CLI11 validators) and the output-file rules.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

namespace lumvex::tools {

// A whole number in decimal from min to max; anything else (3.5, 1e3, 0x10, out of range) is
// refused with the range.
CLI::Validator wholeNumber(long long min, long long max);
// A real number above min (or from min, when minIncluded) up to max; refused with the range.
CLI::Validator realNumber(double min, double max, bool minIncluded);
// A file name that ends in extension (".png"), in any letter case.
CLI::Validator fileNameEnding(const std::string& extension);

// The error text of a failed write, the same for every file the tool writes:
// "cannot write 'PATH': <strerror(error)>".
std::string writeError(const std::string& path, int error);

// An output file checked before any device starts: check() opens it for writing without truncating
// it (creating it when missing), so that a missing directory or a refused permission is reported
// before anything is recorded. discard() removes the file again if check() made it, after a failure.
class OutputPath {
public:
    explicit OutputPath(std::string path) : path_(std::move(path)) {}
    // Empty when the file can be written, else writeError's text.
    std::string check();
    void discard();
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool created_ = false;
};

}  // namespace lumvex::tools
