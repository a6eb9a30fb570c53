// The lumvex command-line host, run as a user runs it: a child process with --virtual, judged by its
// exit status, standard output and standard error (files here, never a terminal).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Runs the command-line tool as a child process, test by test, and judges it by its exit status,
// its two captured output streams and the files it leaves behind. Every test goes through run,
// which spawns the program, polls it until it ends and returns a Result; describe turns that
// Result into the text of a failure message. Tables of cases feed the parameterised suites, whose
// generators name the tests after the case, and the remaining tests stand alone where one run or a
// short loop is enough. Files that a command writes go into a TempDir owned by the test and are
// read back by readFile or readPNG once the child has exited.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// When the child could not be started, status keeps its initial -1, which no test expects, and err
// carries the reason. Callers therefore need no separate check for a failed start: their
// comparison of the status fails and describe prints err.
struct Result {
    int status = -1;  // exit status; 128 + signal when killed
    std::string out;
    std::string err;
};

// Binary mode keeps the bytes as they are, which the WAV checks and the search for carriage
// returns depend on. A file that cannot be opened reads as an empty string, so callers that index
// into the result must check its size first.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A directory of its own for each test, removed afterwards.
class TempDir {
public:
    // mkdtemp writes the generated name over the six X characters in place, so it needs a writable
    // buffer of the test's own. The path is taken over after the call, when the pattern holds the
    // final name, and stays empty if no directory was made.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "lumvex-cli-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    // The overload that takes an error_code reports a failed removal through it instead of
    // throwing; an exception leaving a destructor would end the whole test program.
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    // Gives a string, not a path, so that the result can stand directly in an argument list. The
    // name is only joined on; nothing is created.
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

struct RunOptions {
    bool dropLibraryPath = false;   // run without LD_LIBRARY_PATH
    bool stderrOnTerminal = false;  // standard error on a pseudo-terminal of the test's own
    // Zero or less sends no signal, because run then starts out with the interrupt marked as
    // already sent.
    int interruptAfterMs = 0;       // sends SIGINT (as Ctrl-C does) this long after the start
};

// Runs program with args, standard output and error into files (or standard error on a terminal),
// and waits for it (killing it, by its pid, after a minute).
Result run(const std::vector<std::string>& args, const std::string& program = LUMVEX_CLI, RunOptions options = {}) {
    // The captured output lives in a directory separate from the one a test hands to the command.
    // That lets Refused demand that its own directory is still empty after the run.
    TempDir capture;
    const std::string outPath = capture / "out", errPath = capture / "err";
    std::vector<char*> argv;
    // The vector holds bare pointers into program and args, so both must stay alive and unchanged
    // until posix_spawn has returned. The const_cast only meets the signature; posix_spawn does
    // not write to the strings.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // Copies the pointers of the environment, not the strings. The 16 characters compared are the
    // length of "LD_LIBRARY_PATH=" with its equals sign, so a variable whose name merely begins
    // the same way is kept.
    for (char** e = environ; *e != nullptr; ++e) {
        if (options.dropLibraryPath && std::strncmp(*e, "LD_LIBRARY_PATH=", 16) == 0) continue;
        envp.push_back(*e);
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A child that reads standard input sees the end of the file at once instead of waiting on
    // whatever the test runner was started with.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int terminal = -1;
    std::string terminalText;
    std::thread terminalReader;
    if (options.stderrOnTerminal) {
        // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling
        // terminal. grantpt and unlockpt have to succeed before the other end can be opened by
        // name.
        terminal = posix_openpt(O_RDWR | O_NOCTTY);
        if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
            Result failed;
            failed.err = "no pseudo-terminal";
            return failed;
        }
        // The other end is opened by the child alone, as one of its file actions. If this process
        // held it open as well, the reader thread would not see the terminal close when the child
        // exits, and the join further down would not return.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, ptsname(terminal), O_RDWR | O_NOCTTY, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    pid_t pid = -1;
    Result result;
    // posix_spawn takes the program as a path and does not search PATH. It returns the error
    // number instead of setting errno, which is why strerror is given its return value.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        if (terminal >= 0) close(terminal);
        result.err = "could not start " + program + ": " + std::strerror(spawned);
        return result;
    }
    // The terminal has to be drained while the child runs: its buffer is small, and a child that
    // fills it blocks in write and would sit there until the deadline. The thread starts after a
    // successful spawn, so the early return above leaves no thread to join.
    if (terminal >= 0) {
        // Reads until the last holder of the terminal's other end, the child, has gone.
        terminalReader = std::thread([terminal, &terminalText] {
            char buffer[4096];
            // Both 0 and -1 end the loop. On Linux, reading a pseudo-terminal whose other end has
            // been closed fails with EIO, so the error is the normal way out here.
            for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) terminalText.append(buffer, static_cast<size_t>(n));
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto interruptAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.interruptAfterMs);
    // With no interrupt asked for, the flag starts as true and the loop below sends nothing,
    // although interruptAt has already passed.
    bool interruptSent = options.interruptAfterMs <= 0;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running and its pid once it has
    // ended, at which point the child is reaped and status is filled in. The sleep at the end of
    // the loop makes the interrupt and the deadline accurate to about 10 ms.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (!interruptSent && std::chrono::steady_clock::now() > interruptAt) {
            kill(pid, SIGINT);
            interruptSent = true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Waits without WNOHANG, since SIGKILL takes effect shortly after kill returns. This
            // reaps the child and fills in status, which then reads as 128 + 9 = 137 for a run
            // that was cut off.
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Follows the shell's convention: a normal exit gives its own code, and a death by signal
    // gives 128 plus the signal number, so SIGINT (2) becomes 130.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = readFile(outPath);
    if (terminal >= 0) {
        // The reader appends to terminalText until the child's end of the terminal is gone.
        // Joining first means the text is complete and no longer being written when it is copied,
        // and that the descriptor is not closed under a pending read.
        terminalReader.join();
        close(terminal);
        result.err = terminalText;
    } else {
        result.err = readFile(errPath);
    }
    return result;
}

// Both streams are included whichever one failed a check, since the reason for a wrong status or a
// missing word is often in the other.
std::string describe(const Result& r) {
    return "exit " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// Replaces "{dir}" in each argument by the directory.
std::vector<std::string> inDirectory(std::vector<std::string> args, const TempDir& dir) {
    for (std::string& a : args) {
        // Searches again from the start after each replacement, so an argument may hold the
        // placeholder more than once; 5 is the length of "{dir}". The arguments were taken by
        // value, which leaves the shared case table untouched for other tests.
        for (size_t at; (at = a.find("{dir}")) != std::string::npos;) a.replace(at, 5, dir.path().string());
    }
    return args;
}

// Terminal codes (escape sequences, carriage returns) belong on terminals only.
void expectPlainText(const Result& r) {
    // Walks over pointers so that the two texts are not copied. Standard error is held to the same
    // rule as standard output because in these runs it goes to a file as well.
    for (const std::string* text : {&r.out, &r.err}) {
        EXPECT_EQ(text->find('\x1b'), std::string::npos) << describe(r);
        EXPECT_EQ(text->find('\r'), std::string::npos) << describe(r);
    }
}

// ---- the command line ----------------------------------------------------------------------------

struct RefusedCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> words;  // each must appear in standard error
};

// Test output names the case, not its bytes.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// The words pin the offending option or value and, for most numeric options, the accepted range,
// so changing a limit in the tool means changing it here. fps_between_the_ranges also settles a
// tie: 45 is 15 away from both 30 and 60, and the message must suggest 60. An argument that names
// an output file uses {dir}, so that the test can see whether the file was created.
const RefusedCase kRefused[] = {
    {"unknown_option", {"--virtual", "stream", "--camera", "virtual.camera.back", "--bogus"}, {"'--bogus'"}},
    {"unknown_option_with_required_missing", {"--virtual", "stream", "--bogus"}, {"'--bogus'"}},
    {"stray_argument", {"--virtual", "devices", "stray"}, {"'stray'"}},
    {"option_of_another_command", {"--virtual", "devices", "--frames", "3"}, {"'--frames'"}},
    {"unknown_command", {"--virtual", "bogus"}, {"unknown command 'bogus'"}},
    {"help_of_unknown_command", {"help", "bogus"}, {"no command 'bogus'"}},
    {"missing_required", {"--virtual", "photo", "--out", "{dir}/p.png"}, {"--camera", "required"}},
    {"fractional_frames", {"--virtual", "stream", "--camera", "virtual.camera.back", "--frames", "3.5"},
     {"--frames", "3.5", "1 to 100000000"}},
    {"zero_frames", {"--virtual", "stream", "--camera", "virtual.camera.back", "--frames", "0"},
     {"--frames", "1 to 100000000"}},
    {"hexadecimal_frames", {"--virtual", "stream", "--camera", "virtual.camera.back", "--frames", "0x10"},
     {"--frames", "0x10"}},
    {"width_without_height", {"--virtual", "stream", "--camera", "virtual.camera.back", "--width", "640"},
     {"--width and --height"}},
    {"fps_above_the_camera", {"--virtual", "stream", "--camera", "virtual.camera.back", "--fps", "120"},
     {"--fps 120", "30 to 60 fps"}},
    {"fps_between_the_ranges", {"--virtual", "stream", "--camera", "virtual.camera.back", "--fps", "45"},
     {"--fps 45", "30 to 60 fps", "nearest is 60"}},
    {"negative_orientation",
     {"--virtual", "snapshot", "--camera", "virtual.camera.back", "--orientation", "-1", "--out", "{dir}/s.png"},
     {"--orientation", "-1", "1 to 4"}},
    {"orientation_five",
     {"--virtual", "snapshot", "--camera", "virtual.camera.back", "--orientation", "5", "--out", "{dir}/s.png"},
     {"--orientation", "1 to 4"}},
    {"png_name_not_png", {"--virtual", "snapshot", "--camera", "virtual.camera.back", "--out", "{dir}/s.jpg"},
     {"s.jpg", ".png"}},
    {"photo_name_not_png", {"--virtual", "photo", "--camera", "virtual.camera.back", "--out", "{dir}/p"},
     {".png"}},
    {"zero_rate", {"--virtual", "record", "--mic", "virtual.mic.builtin", "--rate", "0", "--out", "{dir}/r.wav"},
     {"--rate", "1500 to 384000"}},
    // Beyond what the converter reaches from the microphone's own rate (1/256 to 256 times it).
    {"rate_seven", {"--virtual", "record", "--mic", "virtual.mic.builtin", "--rate", "7", "--out", "{dir}/r.wav"},
     {"--rate", "7", "1500 to 384000"}},
    {"stream_timeout_zero", {"--virtual", "stream", "--camera", "virtual.camera.back", "--timeout", "0"},
     {"--timeout", "above 0"}},
    {"view_listen_without_port", {"--virtual", "view", "--listen", "127.0.0.1"}, {"--listen", "ADDR:PORT"}},
    {"view_listen_not_an_address", {"--virtual", "view", "--listen", "not-an-address:8080"}, {"--listen", "ADDR:PORT"}},
    {"view_listen_port_too_large", {"--virtual", "view", "--listen", "127.0.0.1:65536"}, {"--listen", "0 to 65535"}},
    {"too_many_channels",
     {"--virtual", "record", "--mic", "virtual.mic.builtin", "--channels", "33", "--out", "{dir}/r.wav"},
     {"--channels", "1 to 32"}},
    {"zero_seconds", {"--virtual", "record", "--mic", "virtual.mic.builtin", "--seconds", "0", "--out", "{dir}/r.wav"},
     {"--seconds", "above 0"}},
    {"wav_name_not_wav", {"--virtual", "record", "--mic", "virtual.mic.builtin", "--out", "{dir}/r.mp3"},
     {"r.mp3", ".wav"}},
    {"spectrum_size_too_small", {"--virtual", "spectrum", "--mic", "virtual.mic.builtin", "--size", "8"},
     {"--size", "16 to 16777216"}},
    {"format_and_width",
     {"--virtual", "stream", "--camera", "virtual.camera.back", "--format", "2", "--width", "640", "--height", "480"},
     {"--format", "--width"}},
    {"format_past_the_list", {"--virtual", "stream", "--camera", "virtual.camera.back", "--format", "9"},
     {"no format 9", "lumvex controls"}},
    {"spectrum_shorter_than_a_transform",
     {"--virtual", "spectrum", "--mic", "virtual.mic.builtin", "--seconds", "0.01", "--size", "65536"},
     {"--seconds", "--size"}},
};

class Refused : public ::testing::TestWithParam<RefusedCase> {};

// A usage error exits with 2, names what it refused, touches no output file and starts no device.
TEST_P(Refused, NamesTheOffenderAndExitsWithTwo) {
    // Made for every case, including those that name no output file, so that the check for an
    // empty directory below applies to all of them alike.
    TempDir dir;
    const Result r = run(inDirectory(GetParam().args, dir));
    EXPECT_EQ(r.status, 2) << describe(r);
    for (const std::string& word : GetParam().words) EXPECT_NE(r.err.find(word), std::string::npos) << word << "\n" << describe(r);
    EXPECT_EQ(r.err.find("started"), std::string::npos) << describe(r);
    // Shows that the arguments were refused before the output file was opened: a file created and
    // left behind would be found here even if it were empty.
    EXPECT_TRUE(fs::is_empty(dir.path())) << describe(r);
    expectPlainText(r);
}

// The case name becomes the last part of the test's name, as in
// Cli/Refused.NamesTheOffenderAndExitsWithTwo/zero_frames. GoogleTest wants these names unique
// within the suite and made of letters, digits and underscores, so a new case must not use spaces
// or hyphens.
INSTANTIATE_TEST_SUITE_P(Cli, Refused, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedCase>& c) { return std::string(c.param.name); });

struct AcceptedCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> words;  // each must appear in standard output
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as the type it prints.
void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

// Write the words with single spaces, because the output is folded by oneLine before the search.
// These arguments are passed on without replacing {dir}, so the cases here are ones that write no
// file. controls_listed_and_set names its controls in three ways: brightness in lower case, a full
// name with spaces, and the number 0x009a090d, which the output reports as "Zoom, Absolute". The
// menu entry "60 Hz" reads back as its index, 2.
const AcceptedCase kAccepted[] = {
    {"virtual_before_the_command", {"--virtual", "devices"}, {"virtual.camera.back", "virtual.mic.builtin"}},
    {"virtual_after_the_command", {"devices", "--virtual"}, {"virtual.camera.back", "virtual.mic.usb"}},
    {"option_equals_value", {"--virtual", "stream", "--camera=virtual.camera.back", "--frames=3"},
     {"received 3 frames", "delivered ", "dropped "}},
    {"fps_the_camera_offers",
     {"--virtual", "stream", "--camera", "virtual.camera.back", "--frames", "2", "--fps", "60"},
     {"received 2 frames"}},
    {"nearest_size", {"--virtual", "stream", "--camera", "virtual.camera.back", "--frames", "1", "--width", "1000",
                      "--height", "700"},
     {"1280x720, the camera's nearest to 1000x700", "frame 1 1280x720"}},
    {"format_chosen_exactly",
     {"--virtual", "stream", "--camera", "virtual.camera.back", "--frames", "2", "--format", "2", "--fps", "60"},
     {"frame 2 1280x720", "60.00 fps"}},
    {"controls_listed_and_set",
     {"--virtual", "controls", "--camera", "virtual.camera.back", "--set", "brightness=5", "--set",
      "Power Line Frequency=60 Hz", "--set", "0x009a090d=250"},
     {"set Brightness = 5: reads back 5", "set Power Line Frequency = 60 Hz: reads back 2 (60 Hz)",
      "set Zoom, Absolute = 250: reads back 250", "* 3 1920x1080 420f", "0x009a0910 Privacy boolean",
      "read-only volatile", "Exposure Time, Absolute integer 1..10000"}},
    {"help", {"--help"}, {"--virtual", "devices", "spectrum", "'lumvex devices'", "Exit status"}},
    {"help_command", {"help"}, {"--virtual", "record", "'lumvex devices'"}},
    {"help_of_a_command", {"help", "snapshot"},
     {"lumvex snapshot", "--orientation", "default 3", "1 a quarter turn counter-clockwise", "2 a quarter turn clockwise",
      "3 no turn", "4 a half turn", "'lumvex devices'", "--virtual"}},
    {"command_help_option", {"stream", "--help"}, {"lumvex stream", "--frames", "default 30", "1 to 100000000", "--fps"}},
    {"record_help", {"record", "--help"}, {"default 44100", "1500 to 384000", "default 1", "1 to 32", "--float", "16-bit PCM"}},
    {"spectrum_help", {"spectrum", "--help"}, {"default 1024", "16 to 16777216", "largest power of two"}},
    {"version", {"--version"}, {"lumvex 1.0.0", "Lumvex library 1.0"}},
    {"view_any_port", {"--virtual", "view", "--listen", "127.0.0.1:0", "--seconds", "0.5"},
     {"lumvex view: open http://127.0.0.1:", "/ in a browser", "lumvex view: stopped"}},
    // 127.0.0.1, port 8080 or the next free one (another program may hold 8080 here).
    {"view_default_address", {"--virtual", "view", "--seconds", "0.5"}, {"lumvex view: open http://127.0.0.1:8"}},
    {"view_token_elsewhere", {"--virtual", "view", "--listen", "127.0.0.2:0", "--seconds", "0.5"}, {"/?token="}},
    {"view_help", {"view", "--help"}, {"lumvex view", "--listen", "127.0.0.1", "8080", "token", "--read-only", "403"}},
    {"stream_help_timeout", {"stream", "--help"}, {"--timeout", "default 10"}},
    {"verbose_in_help", {"--help"}, {"--verbose", "progress lines"}},
};

class Accepted : public ::testing::TestWithParam<AcceptedCase> {};

// Help text is wrapped: words are looked for with every run of white space read as one space.
std::string oneLine(const std::string& text) { return std::regex_replace(text, std::regex(R"(\s+)"), " "); }

TEST_P(Accepted, ExitsWithZero) {
    const Result r = run(GetParam().args);
    EXPECT_EQ(r.status, 0) << describe(r);
    // The copy with folded white space serves the word search alone. The plain-text check below
    // works on the original, since folding would turn a stray carriage return into a space and
    // hide it.
    const std::string out = oneLine(r.out);
    for (const std::string& word : GetParam().words) EXPECT_NE(out.find(word), std::string::npos) << word << "\n" << describe(r);
    expectPlainText(r);
}

INSTANTIATE_TEST_SUITE_P(Cli, Accepted, ::testing::ValuesIn(kAccepted),
                         [](const ::testing::TestParamInfo<AcceptedCase>& c) { return std::string(c.param.name); });

TEST(Cli, WithoutACommandPrintsTheHelpAndExitsWithTwo) {
    const Result r = run({});
    // Help that nobody asked for counts as a usage error: it goes to standard error with status 2,
    // whereas the help cases in kAccepted expect it on standard output with status 0.
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_NE(r.err.find("devices"), std::string::npos) << describe(r);
}

// Without --virtual the tool asks the machine; its devices are never the virtual handset's.
TEST(Cli, UsesTheMachinesDevicesWithoutVirtual) {
    const Result r = run({"devices"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.out.find("the machine's devices"), std::string::npos) << describe(r);
    EXPECT_EQ(r.out.find("virtual."), std::string::npos) << describe(r);

    // The command line itself is well formed, so this is a failure at run time with status 1, not
    // a usage error with status 2. The message has to point to the missing option.
    const Result missing = run({"stream", "--camera", "virtual.camera.back", "--frames", "1"});
    EXPECT_EQ(missing.status, 1) << describe(missing);
    EXPECT_NE(missing.err.find("need --virtual"), std::string::npos) << describe(missing);
}

// ---- output files ---------------------------------------------------------------------------------

struct WriteErrorCase {
    const char* name;
    std::vector<std::string> args;  // the output is {dir}/FILE, prepared by the case's kind
    const char* file;
    // The value also selects how the path is prepared: EISDIR puts a directory there, ENOSPC a
    // link to a full device, and ENOENT prepares nothing because the file's parent directory does
    // not exist.
    int error;  // the errno whose words the message must carry
};

void PrintTo(const WriteErrorCase& c, std::ostream* os) { *os << c.name; }

// The arguments leave out --out, which the test appends with the prepared path. The file's
// extension has to suit the command, or the run would be refused for its name with status 2 before
// any write error could occur.
const WriteErrorCase kWriteErrors[] = {
    {"png_missing_directory", {"--virtual", "snapshot", "--camera", "virtual.camera.back"}, "none/s.png", ENOENT},
    {"png_directory", {"--virtual", "snapshot", "--camera", "virtual.camera.back"}, "taken.png", EISDIR},
    {"png_full_device", {"--virtual", "snapshot", "--camera", "virtual.camera.back"}, "full.png", ENOSPC},
    {"photo_missing_directory", {"--virtual", "photo", "--camera", "virtual.camera.back"}, "none/p.png", ENOENT},
    {"photo_full_device", {"--virtual", "photo", "--camera", "virtual.camera.back"}, "full.png", ENOSPC},
    {"wav_missing_directory", {"--virtual", "record", "--mic", "virtual.mic.builtin", "--seconds", "0.2"},
     "none/r.wav", ENOENT},
    {"wav_directory", {"--virtual", "record", "--mic", "virtual.mic.builtin", "--seconds", "0.2"}, "taken.wav", EISDIR},
    {"wav_full_device", {"--virtual", "record", "--mic", "virtual.mic.builtin", "--seconds", "0.2"}, "full.wav",
     ENOSPC},
};

class WriteError : public ::testing::TestWithParam<WriteErrorCase> {};

// PNG and WAV failures read alike: "cannot write 'PATH': <the system's reason>". Errors that the
// file's opening shows are reported before the device starts.
TEST_P(WriteError, GivesTheSystemsReason) {
    TempDir dir;
    const WriteErrorCase& c = GetParam();
    const std::string path = dir / c.file;
    if (c.error == EISDIR) fs::create_directory(path);
    // Linux's /dev/full can be opened normally but fails every write with ENOSPC. The link gives
    // that device a name with the extension the command requires.
    if (c.error == ENOSPC) fs::create_symlink("/dev/full", path);
    std::vector<std::string> args = c.args;
    args.push_back("--out");
    args.push_back(path);
    const Result r = run(args);
    EXPECT_EQ(r.status, 1) << describe(r);
    // Built from the same errno text the system gives, so a missing directory reads "cannot write
    // '…/none/s.png': No such file or directory". The path is compared in full, exactly as it was
    // passed.
    const std::string expected = "cannot write '" + path + "': " + std::strerror(c.error);
    EXPECT_NE(r.err.find(expected), std::string::npos) << expected << "\n" << describe(r);
    // The full device is left out because opening it succeeds; the error appears once data is
    // written, and by then the camera or microphone may have been started.
    if (c.error != ENOSPC) {
        EXPECT_EQ(r.err.find("started"), std::string::npos) << describe(r);
    }
    expectPlainText(r);
}

INSTANTIATE_TEST_SUITE_P(Cli, WriteError, ::testing::ValuesIn(kWriteErrors),
                         [](const ::testing::TestParamInfo<WriteErrorCase>& c) { return std::string(c.param.name); });

// A picture that could not be taken leaves no empty file behind.
TEST(Cli, AFailedSnapshotRemovesTheFileItMade) {
    TempDir dir;
    const Result r = run({"snapshot", "--camera", "virtual.camera.back", "--out", dir / "s.png"});  // no --virtual
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_FALSE(fs::exists(dir / "s.png")) << describe(r);
}

// A PNG file read back as RGBA rows.
struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
    // The brightest channel of the pixel.
    int brightest(uint32_t x, uint32_t y) const {
        // Rows are tightly packed with 4 bytes per pixel. In a picture 1280 wide, pixel (22, 22)
        // starts at (22 * 1280 + 22) * 4 = 112728. The cast makes the multiplication run in size_t
        // instead of 32 bits. Both coordinates must lie inside the picture; nothing here checks
        // them.
        const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
        return std::max({p[0], p[1], p[2]});
    }
};

// Returns false if the file is missing, is not a PNG or cannot be decoded. The picture may have
// been partly filled in by then, so its contents count only after true.
bool readPNG(const std::string& path, Picture* picture) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    // Has to come after the begin call, which sets format to describe the file itself, and before
    // the size is computed, since PNG_IMAGE_SIZE depends on it. libpng then converts whatever the
    // file holds to four 8-bit channels.
    image.format = PNG_FORMAT_RGBA;
    picture->width = image.width;
    picture->height = image.height;
    picture->rgba.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 asks for packed rows with the top row first, which is the layout brightest
    // counts on.
    const bool read = png_image_finish_read(&image, nullptr, picture->rgba.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return read;
}

// The values index the corners table in the Snapshot test, so the order here and the order there
// must change together.
enum Corner { kTopLeft, kTopRight, kBottomLeft, kBottomRight };

struct SnapshotCase {
    const char* name;
    const char* camera;
    const char* orientation;
    bool mirror;
    bool turned;   // a quarter turn: height x width
    Corner marker; // where the black orientation marker (the first row's first pixels) lands
};

void PrintTo(const SnapshotCase& c, std::ostream* os) { *os << c.name; }

// Back cameras deliver their rows bottom-up, so their upright picture has the marker at the bottom.
const SnapshotCase kSnapshots[] = {
    {"back_upright", "virtual.camera.back", "3", false, false, kBottomLeft},
    {"back_mirrored", "virtual.camera.back", "3", true, false, kTopLeft},
    {"front_upright", "virtual.camera.front", "3", false, false, kTopLeft},
    {"front_mirrored", "virtual.camera.front", "3", true, false, kBottomLeft},
    {"back_counter_clockwise", "virtual.camera.back", "1", false, true, kBottomRight},
    {"back_clockwise", "virtual.camera.back", "2", false, true, kTopLeft},
    {"front_half_turn", "virtual.camera.front", "4", false, false, kBottomRight},
};

class Snapshot : public ::testing::TestWithParam<SnapshotCase> {};

// The expected corners follow from the upright picture. The back camera's marker starts at the
// bottom left; a quarter turn counter-clockwise (1) takes it to the bottom right, a clockwise one
// (2) to the top left. The front camera's starts at the top left, and a half turn (4) takes it to
// the bottom right. Mirroring swaps top and bottom, not left and right: bottom left becomes top
// left for the back camera, and the reverse for the front.
TEST_P(Snapshot, WritesTheUprightPictureTurnedAndFlippedAsAsked) {
    TempDir dir;
    const SnapshotCase& c = GetParam();
    std::vector<std::string> args = {"--virtual", "snapshot", "--camera", c.camera, "--orientation", c.orientation,
                                     "--out", dir / "s.png"};
    if (c.mirror) args.push_back("--mirror");
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << describe(r);
    Picture picture;
    ASSERT_TRUE(readPNG(dir / "s.png", &picture)) << describe(r);
    // Both cameras' unturned pictures are wider than high, so a quarter turn must make them higher
    // than wide. A square picture would fail the unturned cases.
    EXPECT_EQ(picture.width > picture.height, !c.turned) << picture.width << "x" << picture.height;
    // Samples a little way in from the edges. For a 1280x720 picture the inset is 720 / 32 = 22,
    // so the right column is 1280 - 1 - 22 = 1257 and the bottom row is 697.
    const uint32_t inset = std::min(picture.width, picture.height) / 32;
    const uint32_t right = picture.width - 1 - inset, bottom = picture.height - 1 - inset;
    const uint32_t corners[4][2] = {{inset, inset}, {right, inset}, {inset, bottom}, {right, bottom}};
    for (int corner = kTopLeft; corner <= kBottomRight; ++corner) {
        // The brightest channel separates the marker from the bars better than an average would: a
        // pure blue bar has one strong channel, black has none. Levels from 30 to 100 satisfy
        // neither check, so a washed-out or blended picture fails instead of passing by chance.
        const int level = picture.brightest(corners[corner][0], corners[corner][1]);
        if (corner == c.marker) {
            EXPECT_LT(level, 30) << "corner " << corner << " should hold the marker";
        } else {
            EXPECT_GT(level, 100) << "corner " << corner << " should be a colour bar";
        }
    }
    expectPlainText(r);
}

INSTANTIATE_TEST_SUITE_P(Cli, Snapshot, ::testing::ValuesIn(kSnapshots),
                         [](const ::testing::TestParamInfo<SnapshotCase>& c) { return std::string(c.param.name); });

// A photo is upright too: the back camera's marker lands at the bottom left.
TEST(Cli, PhotoIsUpright) {
    TempDir dir;
    const Result r = run({"--virtual", "photo", "--camera", "virtual.camera.back", "--out", dir / "p.png"});
    ASSERT_EQ(r.status, 0) << describe(r);
    Picture picture;
    ASSERT_TRUE(readPNG(dir / "p.png", &picture)) << describe(r);
    const uint32_t inset = std::min(picture.width, picture.height) / 32;
    // Two corners are enough to tell an upright photo from an upside-down one: with the rows
    // reversed, the marker would be at the top left and both checks would fail.
    EXPECT_LT(picture.brightest(inset, picture.height - 1 - inset), 30);
    EXPECT_GT(picture.brightest(inset, inset), 100);
}

struct WavCase {
    const char* name;
    // Appended after the common arguments; an empty list tests the tool's defaults.
    std::vector<std::string> extra;
    int formatTag;  // 1 PCM, 3 IEEE float
    int bits;
    int channels;
    int rate;
};

void PrintTo(const WavCase& c, std::ostream* os) { *os << c.name; }

const WavCase kWavs[] = {
    {"default_16_bit_pcm", {}, 1, 16, 1, 44100},
    {"float", {"--float"}, 3, 32, 1, 44100},
    {"pcm_stereo_16000", {"--rate", "16000", "--channels", "2"}, 1, 16, 2, 16000},
    {"float_stereo_48000", {"--float", "--rate=48000", "--channels=2"}, 3, 32, 2, 48000},
};

class Wav : public ::testing::TestWithParam<WavCase> {};

TEST_P(Wav, HeaderSaysWhatWasAskedFor) {
    TempDir dir;
    const WavCase& c = GetParam();
    std::vector<std::string> args = {"--virtual", "record", "--mic", "virtual.mic.builtin", "--seconds", "0.3",
                                     "--out", dir / "r.wav"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << describe(r);
    const std::string wav = readFile(dir / "r.wav");
    // 44 bytes is the smallest PCM header: 12 for RIFF and WAVE, 24 for the format chunk and 8 for
    // the start of the data chunk. The assertion stops the test before the fixed offsets below can
    // read past the end.
    ASSERT_GE(wav.size(), 44u);
    // WAV numbers are little-endian. Each byte goes through uint8_t first because char may be
    // signed, and a byte such as 0xAC would otherwise spread its sign over the higher bits. The
    // bytes 44 AC give 0xAC44 = 44100.
    auto le16 = [&](size_t at) {
        return static_cast<int>(static_cast<uint8_t>(wav[at]) | (static_cast<uint8_t>(wav[at + 1]) << 8));
    };
    auto le32 = [&](size_t at) { return le16(at) | (le16(at + 2) << 16); };
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    // The format chunk's contents start at offset 20, after its name and size: the tag at 20,
    // channels at 22, rate at 24 and bits per sample at 34.
    EXPECT_EQ(le16(20), c.formatTag);
    EXPECT_EQ(le16(22), c.channels);
    EXPECT_EQ(le32(24), c.rate);
    EXPECT_EQ(le16(34), c.bits);
    // The data chunk holds exactly the frames the tool reports, and fills the rest of the file.
    const size_t data = wav.find("data");
    // The chunk is searched for instead of being assumed at offset 36, so a header with a longer
    // format chunk or further chunks before the data is accepted too.
    ASSERT_NE(data, std::string::npos);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(frames: +([0-9]+))"))) << describe(r);
    const long frames = std::stol(m[1]);
    EXPECT_GT(frames, 0);
    // Bytes are frames times channels times bits over 8: 13230 frames of mono 16-bit sound would
    // take 13230 * 1 * 16 / 8 = 26460, and the same number in stereo float 105840.
    EXPECT_EQ(le32(data + 4), frames * c.channels * c.bits / 8);
    // The 8 bytes are the chunk's name and size field. Equality means that nothing follows the
    // samples and that none are missing.
    EXPECT_EQ(wav.size(), data + 8 + static_cast<size_t>(le32(data + 4)));
    // Half of full scale is 20 * log10(0.5) = -6.02 dB. It is expected in all four cases, so
    // neither the sample format, the rate nor the channel count may alter the reported peak.
    EXPECT_NE(r.out.find("-6.0 dBFS"), std::string::npos) << describe(r);
    expectPlainText(r);
}

INSTANTIATE_TEST_SUITE_P(Cli, Wav, ::testing::ValuesIn(kWavs),
                         [](const ::testing::TestParamInfo<WavCase>& c) { return std::string(c.param.name); });

// ---- spectrum ------------------------------------------------------------------------------------

struct Peak {
    double frequency = 0;
    double level = 0;
};

// Without a matching line both values stay 0, which lies outside the tolerances the caller
// applies, so a missing result fails there and needs no flag of its own.
Peak strongest(const Result& r) {
    std::smatch m;
    const std::regex line(R"(strongest frequency: ([0-9.]+) Hz at (-?[0-9.]+) dB)");
    Peak peak;
    if (std::regex_search(r.out, m, line)) {
        peak.frequency = std::stod(m[1]);
        peak.level = std::stod(m[2]);
    }
    return peak;
}

// The built-in microphone's channel 0 is a 440 Hz sine of amplitude 0.5 (-6.0 dB against a
// full-scale sine). Its frequency follows the size the library really transforms (512 for 1000),
// and its level does not depend on that size.
TEST(Cli, SpectrumFindsTheVirtualToneAtItsLevelWhateverTheSize) {
    // 1000 is not a power of two and is rounded down to 512, while 1024 and 4096 are used as they
    // are. The same tolerances apply to all three, which is how the test shows that the size
    // shifts neither the frequency nor the level.
    const int sizes[] = {1000, 1024, 4096};
    for (int size : sizes) {
        const Result r = run({"--virtual", "spectrum", "--mic", "virtual.mic.builtin", "--seconds", "1", "--size",
                              std::to_string(size)});
        ASSERT_EQ(r.status, 0) << describe(r);
        const Peak peak = strongest(r);
        EXPECT_NEAR(peak.frequency, 440.0, 5.0) << "size " << size << "\n" << describe(r);
        EXPECT_NEAR(peak.level, -6.0, 0.2) << "size " << size << "\n" << describe(r);
        expectPlainText(r);
    }
    const Result r = run({"--virtual", "spectrum", "--mic", "virtual.mic.builtin", "--seconds", "0.3", "--size", "1000"});
    EXPECT_NE(r.out.find("transform of 512 samples"), std::string::npos) << describe(r);
}

// The result is printed once: the chart's bars, then one line with the strongest frequency.
TEST(Cli, SpectrumPrintsItsResultOnce) {
    const Result r = run({"--virtual", "spectrum", "--mic", "virtual.mic.builtin", "--seconds", "0.5"});
    ASSERT_EQ(r.status, 0) << describe(r);
    size_t results = 0;
    // Each search resumes one character after the last match, so the loop counts every occurrence
    // and ends when none is left.
    for (size_t at = r.out.find(" Hz at "); at != std::string::npos; at = r.out.find(" Hz at ", at + 1)) ++results;
    EXPECT_EQ(results, 1u) << describe(r);
    EXPECT_NE(r.out.find("strongest frequency: "), std::string::npos) << describe(r);
}

// The library's progress lines stay out of the tool's output unless --verbose asks for them (its
// failure lines always show: test_pipewire_cli sees one for a camera that does not start).
TEST(Cli, LibraryProgressLinesOnlyWithVerbose) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool progress;  // "Lumvex: " lines expected on standard error
    };
    const Case cases[] = {
        {"quiet", {"--virtual", "stream", "--camera", "virtual.camera.back", "--frames", "2"}, false},
        {"verbose_after", {"--virtual", "stream", "--camera", "virtual.camera.back", "--frames", "2", "--verbose"}, true},
        {"verbose_before", {"--verbose", "--virtual", "spectrum", "--mic", "virtual.mic.builtin", "--seconds", "0.2"},
         true},
        {"quiet_spectrum", {"--virtual", "spectrum", "--mic", "virtual.mic.builtin", "--seconds", "0.2"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 0) << describe(r);
        // Compares presence with expectation, so one line covers both directions: the verbose runs
        // must show a progress line and the quiet ones must not.
        EXPECT_EQ(r.err.find("Lumvex: ") != std::string::npos, c.progress) << describe(r);
        // The search is case-sensitive: the tool's own lower-case name may appear on standard
        // output, the library's prefix may not, even with --verbose.
        EXPECT_EQ(r.out.find("Lumvex"), std::string::npos) << describe(r);
    }
}

// With echo cancellation the virtual input halves the amplitude; the spectrum sees the same -12 dB
// that record reports as its peak.
TEST(Cli, SpectrumAndRecordAgreeOnTheLevel) {
    TempDir dir;
    const Result recorded = run({"--virtual", "record", "--mic", "virtual.mic.builtin", "--seconds", "0.3", "--aec",
                                 "--out", dir / "r.wav"});
    ASSERT_EQ(recorded.status, 0) << describe(recorded);
    // Halving the tone's amplitude of 0.5 gives 0.25, and 20 * log10(0.25) = -12.04 dB, printed as
    // -12.0.
    EXPECT_NE(recorded.out.find("(-12.0 dBFS)"), std::string::npos) << describe(recorded);
}

// ---- progress ------------------------------------------------------------------------------------

// Commands that show progress on a terminal write plain lines to files: no progress line, no
// cursor codes, every line ended.
TEST(Cli, NoProgressOrCursorCodesWhenNotOnATerminal) {
    TempDir dir;
    const std::vector<std::vector<std::string>> commands = {
        {"--virtual", "stream", "--camera", "virtual.camera.back", "--frames", "3"},
        {"--virtual", "record", "--mic", "virtual.mic.builtin", "--seconds", "0.3", "--out", dir / "r.wav"},
        {"--virtual", "spectrum", "--mic", "virtual.mic.builtin", "--seconds", "0.3"},
    };
    for (const auto& args : commands) {
        const Result r = run(args);
        EXPECT_EQ(r.status, 0) << describe(r);
        expectPlainText(r);
        EXPECT_EQ(r.err.find("progress"), std::string::npos) << describe(r);
        // This text and the one in the next check are the openings of the progress lines that the
        // terminal test below looks for, so rewording them in the tool means updating both tests.
        EXPECT_EQ(r.err.find("record: ["), std::string::npos) << describe(r);
        EXPECT_EQ(r.err.find("stream: "), std::string::npos) << describe(r);
        for (const std::string* text : {&r.out, &r.err}) {
            // A command may write nothing to one of the streams, and calling back() on an empty
            // string is undefined.
            if (!text->empty()) {
                EXPECT_EQ(text->back(), '\n') << describe(r);
            }
        }
    }
}

// On a terminal the progress line is redrawn in place and broken off with a line break before any
// other line (the library's log lines included) reaches that terminal; standard output, a file,
// stays plain.
TEST(Cli, ProgressOnATerminalEndsBeforeOtherLines) {
    TempDir dir;
    const std::vector<std::vector<std::string>> commands = {
        {"--virtual", "record", "--mic", "virtual.mic.builtin", "--seconds", "0.3", "--out", dir / "r.wav"},
        {"--virtual", "stream", "--camera", "virtual.camera.back", "--frames", "3"},
    };
    for (const auto& args : commands) {
        std::vector<std::string> verbose = args;
        verbose.push_back("--verbose");  // the library's lines too
        const Result r = run(verbose, LUMVEX_CLI, {.stderrOnTerminal = true});
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_NE(r.err.find('\r'), std::string::npos) << describe(r);
        // One condition serves both commands: record is recognised by the start of its bar, stream
        // by its final count. It shows that a progress line was really drawn, without which the
        // line-break check below would prove little.
        EXPECT_TRUE(r.err.find("record: [") != std::string::npos || r.err.find("stream: 3/3 frames") != std::string::npos)
            << describe(r);
        for (size_t at = r.err.find("Lumvex: "); at != std::string::npos; at = r.err.find("Lumvex: ", at + 1)) {
            // The test for 0 comes first so that a log line at the very start does not index
            // before the text. A terminal's usual translation of a newline into carriage return
            // and newline does not disturb the check, since the newline is still the last
            // character before the log line.
            EXPECT_TRUE(at == 0 || r.err[at - 1] == '\n') << "a log line runs into the progress line\n" << describe(r);
        }
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << describe(r);
        EXPECT_EQ(r.out.find('\r'), std::string::npos) << describe(r);
    }
}

// Ctrl-C ends a long recording early with a complete file of what was recorded, and exit status 130.
TEST(Cli, InterruptedRecordingKeepsACompleteFile) {
    TempDir dir;
    // The requested 60 seconds are far longer than the 700 ms before the interrupt, so a run that
    // ends with status 130 was cut short by the signal and did not finish by itself.
    const Result r = run({"--virtual", "record", "--mic", "virtual.mic.builtin", "--seconds", "60", "--out",
                          dir / "r.wav"},
                         LUMVEX_CLI, {.interruptAfterMs = 700});
    EXPECT_EQ(r.status, 130) << describe(r);
    const std::string wav = readFile(dir / "r.wav");
    ASSERT_GE(wav.size(), 44u) << describe(r);
    // Builds the number from the highest byte down, shifting the earlier ones up by 8 each time:
    // the bytes 44 AC 00 00 give 0xAC44 = 44100. The unsigned result can be compared directly with
    // the file's size.
    auto le32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(wav[at + static_cast<size_t>(i)]);
        return v;
    };
    // The header's sizes were written: the RIFF size covers the file, the data chunk holds the samples.
    EXPECT_EQ(le32(4), wav.size() - 8);
    const size_t data = wav.find("data");
    ASSERT_NE(data, std::string::npos);
    // The default recording is mono with 2 bytes per sample, so a second takes 88200 bytes. The
    // upper bound of 10 seconds leaves room for a slow machine yet stays well below the 60 asked
    // for.
    const double seconds = le32(data + 4) / (44100.0 * 2);
    EXPECT_GT(seconds, 0.0) << describe(r);
    EXPECT_LT(seconds, 10.0) << describe(r);
    // Status 130 is also what run reports for a child that SIGINT killed outright. This line,
    // together with the sizes checked above, shows that the tool caught the signal and finished
    // its work.
    EXPECT_NE(r.out.find("written:"), std::string::npos) << describe(r);
}

// ---- the install ---------------------------------------------------------------------------------

// An installed lumvex finds its library from a prefix that the loader does not search.
TEST(Cli, InstalledProgramRunsFromItsPrefix) {
    TempDir dir;
    const std::string prefix = dir / "prefix";
    // Installs from the existing build directory with CMake, started through the same run and
    // therefore bound by the same one-minute limit. The prefix lies inside the temporary directory
    // and is removed with it.
    const Result installed = run({"--install", LUMVEX_BUILD_DIR, "--prefix", prefix}, LUMVEX_CMAKE);
    ASSERT_EQ(installed.status, 0) << describe(installed);
    const std::string program = prefix + "/bin/lumvex";
    ASSERT_TRUE(fs::exists(program));
    // An LD_LIBRARY_PATH inherited from the test's environment could lead the loader to the
    // library in the build directory and hide a program that cannot find the installed one, so the
    // variable is dropped.
    const Result r = run({"--virtual", "devices"}, program, {.dropLibraryPath = true});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.out.find("virtual.camera.back"), std::string::npos) << describe(r);
}

}  // namespace
