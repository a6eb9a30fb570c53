/*
 * Turns bad command-line values into one-line messages before a command starts, and looks after
 * the output file a command is about to write. Each validator captures its limits and hands CLI11
 * an empty string to accept a value or a text to refuse it; the value itself is left as typed.
 * OutputPath remembers whether its check made the file, so a later discard can leave a file alone
 * that was already there.
 */
#include "arguments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace lumvex::tools {
namespace {

std::string rangeText(long long min, long long max) { return std::to_string(min) + " to " + std::to_string(max); }

std::string realText(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace

CLI::Validator wholeNumber(long long min, long long max) {
    return CLI::Validator(
        [min, max](std::string& value) -> std::string {
            const char* text = value.c_str();
            // One leading sign is skipped, and a digit must follow: "-5" passes, while "", "+" and
            // "3.5" are refused.
            size_t digits = (*text == '+' || *text == '-') ? 1 : 0;
            bool decimal = value.size() > digits;
            for (size_t i = digits; i < value.size(); ++i) decimal = decimal && value[i] >= '0' && value[i] <= '9';
            if (!decimal) return "'" + value + "' is not a whole number (" + rangeText(min, max) + ")";
            // strtoll reports overflow only through errno and never clears it, so an old value
            // must go first.
            errno = 0;
            const long long number = std::strtoll(text, nullptr, 10);
            if (errno == ERANGE || number < min || number > max) {
                return value + " is out of range: " + rangeText(min, max);
            }
            return {};
        },
        "", "whole number");
}

CLI::Validator realNumber(double min, double max, bool minIncluded) {
    return CLI::Validator(
        [min, max, minIncluded](std::string& value) -> std::string {
            const std::string range =
                (minIncluded ? "from " : "above ") + realText(min) + " up to " + realText(max);
            char* end = nullptr;
            errno = 0;
            const double number = std::strtod(value.c_str(), &end);
            // NaN would slip through the range comparisons below, all false for it, so isfinite
            // has to catch it here. An overflowing 1e999 becomes infinite and is refused here too.
            if (value.empty() || end == nullptr || *end != '\0' || !std::isfinite(number)) {
                return "'" + value + "' is not a number (" + range + ")";
            }
            if (errno == ERANGE || number > max || number < min || (!minIncluded && number == min)) {
                return value + " is out of range: " + range;
            }
            return {};
        },
        "", "real number");
}

CLI::Validator fileNameEnding(const std::string& extension) {
    return CLI::Validator(
        [extension](std::string& value) -> std::string {
            // The size must be strictly greater, so a bare ".png" is refused, and the pointer
            // arithmetic stays inside the string.
            const bool ends = value.size() > extension.size() &&
                              strcasecmp(value.c_str() + value.size() - extension.size(), extension.c_str()) == 0;
            if (ends) return {};
            // Drops the dot, so ".png" is named "PNG"; extension must not be empty.
            std::string kind = extension.substr(1);
            for (char& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return "'" + value + "' does not end in " + extension + " (the file is written as " + kind + ")";
        },
        "", "file name");
}

std::string writeError(const std::string& path, int error) {
    return "cannot write '" + path + "': " + std::strerror(error != 0 ? error : EIO);
}

std::string OutputPath::check() {
    // O_EXCL makes the open fail on an existing file, which is how a file made here is told from
    // one that was there before.
    int descriptor = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor >= 0) {
        created_ = true;
    } else if (errno == EEXIST) {
        descriptor = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    }
    if (descriptor < 0) return writeError(path_, errno);
    ::close(descriptor);
    return {};
}

void OutputPath::discard() {
    if (!created_) return;
    struct stat info {};
    // Only a regular file is unlinked, never a device or pipe now found at the path.
    if (::stat(path_.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(path_.c_str());
    created_ = false;
}

}  // namespace lumvex::tools
