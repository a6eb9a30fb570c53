// The private PipeWire test bed itself: the graph comes up, the test camera's node carries what it was
// told, its formats and controls are what a consumer sees, and its frames arrive with the frame number in
// their pixels. A raw pw_stream consumer (not the library) checks all of it, linked the way the library's
// adapter must link when no session manager runs.

#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/param/props.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pipewire_graph.h"
#include "raw_pipewire_client.h"
#include "test_camera_pattern.h"

namespace {

using lumvex::testing::PipeWireGraph;
using lumvex::testing::PipeWireGraphEnvironment;
namespace pattern = lumvex::testing::pattern;
using namespace lumvex::testing::raw;
using namespace std::chrono_literals;

// The initialiser runs before main, so install is called before gtest starts a test. Nothing below
// reads the pointer; the tests reach the graph through graph().
auto* const graphEnvironment = PipeWireGraphEnvironment::install(false, true);

// libpipewire finds its plugins through pw_init, once per process.
const bool pipewireInitialised = [] {
    // Initialisers in one translation unit run top to bottom, so install has already returned when
    // this runs. The bool exists only to give the call an initialiser to run in.
    pw_init(nullptr, nullptr);
    return true;
}();

// The tests share this one graph, so what a test changes in it (producers, metadata, a killed
// daemon) is there for the next test unless it is put back.
PipeWireGraph& graph() { return PipeWireGraphEnvironment::graph(); }

// Each test sees only its own cameras, and a producer that failed fails the test.
class TestBed : public ::testing::Test {
protected:
    // Runs even when an ASSERT has ended the test body early, so producers started before the
    // failure are stopped too. The clients and consumers of a test are locals of its body and are
    // already destroyed by now.
    void TearDown() override { EXPECT_TRUE(graph().stopProducers()) << graph().error(); }
};
// Adds only the parameter interface, since ::testing::TestWithParam would bring in a second
// ::testing::Test base beside the one TestBed already has. Parameterised suites keep TestBed's
// TearDown this way.
template <typename Param>
class TestBedWith : public TestBed, public ::testing::WithParamInterface<Param> {};

std::string propOr(const Client::Global& g, const std::string& key, const std::string& otherwise = "<absent>") {
    auto it = g.props.find(key);
    return it == g.props.end() ? otherwise : it->second;
}

// ---- the node ------------------------------------------------------------------------------------

struct NodeCase {
    // The suite's name generator makes this part of the test name, so it must be unique within the
    // suite and hold only letters, digits and underscores.
    const char* label;
    std::vector<std::string> args;
    std::map<std::string, std::string> expected;  // "<absent>" for a property that must not be there
};

// gtest finds this by argument-dependent lookup when it describes a parameter; without it the
// struct would be printed as raw bytes.
void PrintTo(const NodeCase& c, std::ostream* os) { *os << c.label; }

class ProducerNode : public TestBedWith<NodeCase> {};

// Compares what startCamera reports about the node with what an independent client sees. The
// properties are read twice, from the registry's global and from the node's own info, because the
// two do not carry the same set.
TEST_P(ProducerNode, AppearsWithItsProperties) {
    const NodeCase& c = GetParam();
    auto camera = graph().startCamera(c.args);
    ASSERT_TRUE(camera) << graph().error();
    Client client;
    ASSERT_TRUE(client.connected());
    // Declared after client, so it is destroyed first and the loop is unlocked before the client
    // goes away. The other tests keep this order, and declare a Consumer after the lock so that it
    // is destroyed while the loop is still locked.
    Client::Lock lock(client.loop());
    const auto node = client.global(camera.nodeId);
    // Fatal, because the optional is dereferenced by the checks that follow.
    ASSERT_TRUE(node) << "no global for the ready line's node id";
    EXPECT_EQ(node->type, PW_TYPE_INTERFACE_Node);
    // Registry properties are strings, so the number is turned into text for the comparison.
    EXPECT_EQ(propOr(*node, PW_KEY_OBJECT_SERIAL), std::to_string(camera.serial));
    EXPECT_EQ(propOr(*node, PW_KEY_MEDIA_CLASS), "Video/Source");
    // The registry's global carries the names; the location is only in the node's own properties.
    Client::Global info{PW_TYPE_INTERFACE_Node, client.nodeInfoProps(camera.nodeId)};
    for (const auto& [key, value] : c.expected) {
        EXPECT_EQ(propOr(info, key), value) << key;
        // The exemption holds for each case that lists a location, including the one that expects
        // it to be absent.
        if (key != "api.libcamera.location") {
            EXPECT_EQ(propOr(*node, key), value) << key << " in the registry";
        }
    }
    EXPECT_TRUE(client.portOf(camera.nodeId, "out")) << "the node has no output port at its ready line";
}

// Full sets each text argument, NameOnly proves that an argument left out gives no property at all
// rather than an empty one, and External checks the second location value and nothing else of the
// table.
INSTANTIATE_TEST_SUITE_P(
    TestBed, ProducerNode,
    ::testing::Values(
        NodeCase{"Full",
                 {"--name", "lumvex.test.front", "--description", "Front Test Camera", "--nick", "Front",
                  "--location", "front", "--mode", "nv12:640x480@30"},
                 {{"node.name", "lumvex.test.front"},
                  {"node.description", "Front Test Camera"},
                  {"node.nick", "Front"},
                  {"api.libcamera.location", "front"}}},
        NodeCase{"NameOnly",
                 {"--name", "lumvex.test.bare", "--mode", "yuy2:320x240@30"},
                 {{"node.name", "lumvex.test.bare"},
                  {"node.description", "<absent>"},
                  {"node.nick", "<absent>"},
                  {"api.libcamera.location", "<absent>"}}},
        NodeCase{"External",
                 {"--name", "lumvex.test.usb", "--description", "USB Cam", "--location", "external", "--mode",
                  "mjpeg:640x480@30"},
                 {{"api.libcamera.location", "external"}}}),
    [](const auto& p) { return std::string(p.param.label); });

// Both runs use the same name and mode, so the serial is what tells the two nodes apart. A
// consumer that remembers a camera by serial must not take the second for the first.
TEST_F(TestBed, ARestartedProducerGetsANewSerial) {
    auto first = graph().startCamera({"--name", "lumvex.test.one", "--mode", "nv12:640x480@30"});
    ASSERT_TRUE(first) << graph().error();
    // Copied before stop receives the handle, so the comparison does not depend on what stop
    // leaves in it.
    const auto firstSerial = first.serial;
    ASSERT_TRUE(graph().stop(first)) << graph().error();
    auto second = graph().startCamera({"--name", "lumvex.test.one", "--mode", "nv12:640x480@30"});
    ASSERT_TRUE(second) << graph().error();
    EXPECT_NE(second.serial, firstSerial) << "object.serial must not be reused";
}

// ---- formats -------------------------------------------------------------------------------------

struct OfferedFormat {
    // For an encoded format such as MJPEG, format stays 0, because that param has no raw video
    // format to report.
    uint32_t subtype, format, width, height;
    uint32_t choice;  // SPA_CHOICE_Enum or SPA_CHOICE_Range
    std::vector<uint32_t> rates;  // Enum: the default then the choices; Range: default, min, max
    // Compares rates element by element, so the default in front and the order of the choices
    // count as well as the set of values.
    bool operator==(const OfferedFormat&) const = default;
};

// Lets gtest print both lists readably when the vector comparison in
// EnumFormatListsTheModesInOrder fails.
std::ostream& operator<<(std::ostream& os, const OfferedFormat& f) {
    os << "{subtype " << f.subtype << " format " << f.format << " " << f.width << "x" << f.height << " choice "
       << f.choice << " rates";
    for (uint32_t r : f.rates) os << " " << r;
    return os << "}";
}

// Flattens one EnumFormat pod into plain values that can be compared and kept after the pod is
// gone. It returns nullopt for anything that is not video, has no fixed size, or has no frame rate
// given as a choice.
std::optional<OfferedFormat> parseEnumFormat(const spa_pod* pod) {
    OfferedFormat f{};
    uint32_t mediaType = 0;
    if (spa_format_parse(pod, &mediaType, &f.subtype) < 0 || mediaType != SPA_MEDIA_TYPE_video) return std::nullopt;
    const auto* obj = reinterpret_cast<const spa_pod_object*>(pod);
    // A missing format property is accepted and leaves the 0 from the initialiser, which is the
    // value the MJPEG row expects.
    if (const spa_pod_prop* p = spa_pod_object_find_prop(obj, nullptr, SPA_FORMAT_VIDEO_format))
        spa_pod_get_id(&p->value, &f.format);
    const spa_pod_prop* size = spa_pod_object_find_prop(obj, nullptr, SPA_FORMAT_VIDEO_size);
    spa_rectangle r{};
    // Only a plain rectangle passes. A size offered as a choice of several fails here, so each
    // mode must be its own param with one size.
    if (!size || spa_pod_get_rectangle(&size->value, &r) < 0) return std::nullopt;
    f.width = r.width;
    f.height = r.height;
    const spa_pod_prop* rate = spa_pod_object_find_prop(obj, nullptr, SPA_FORMAT_VIDEO_framerate);
    // Even a mode with a single rate must wrap it in a choice; a bare fraction is refused. That is
    // why the one-rate YUY2 mode is expected as {30, 30}, the default and then the only choice.
    if (!rate || !spa_pod_is_choice(&rate->value)) return std::nullopt;
    const auto* choice = reinterpret_cast<const spa_pod_choice*>(&rate->value);
    f.choice = choice->body.type;
    const spa_fraction* values;
    // The loop visits the default first and then the alternatives or bounds, so a list of 15 and
    // 30 with default 15 gives {15, 15, 30}. Integer division drops a fractional rate (30000/1001
    // would become 29), and max keeps a zero denominator from dividing by zero.
    SPA_POD_CHOICE_FOREACH(choice, values) f.rates.push_back(values->num / std::max(1u, values->denom));
    return f;
}

// Covers the three ways to write rates in a mode: a list "15,30", a range "5-60" and a single
// "30". The comparison shows which default each gets: a list starts from its first rate, a range
// from its maximum, so "5-60" becomes {60, 5, 60}.
TEST_F(TestBed, EnumFormatListsTheModesInOrder) {
    auto camera = graph().startCamera({"--name", "lumvex.test.formats", "--mode", "nv12:640x480@15,30",
                                       "--mode", "nv12:1280x720@5-60", "--mode", "yuy2:320x240@30", "--mode",
                                       "i420:640x360@10,20", "--mode", "mjpeg:1920x1080@5-30"});
    ASSERT_TRUE(camera) << graph().error();
    Client client;
    Client::Lock lock(client.loop());
    const auto port = client.portOf(camera.nodeId, "out");
    ASSERT_TRUE(port);
    std::vector<OfferedFormat> got;
    // The Pod buffers live as long as this loop. parseEnumFormat copies the numbers out, so got
    // holds no pointer into them.
    for (const Pod& p : client.enumParams(*port, SPA_PARAM_EnumFormat)) {
        auto f = parseEnumFormat(asPod(p));
        ASSERT_TRUE(f) << "an EnumFormat param that is not a video format with size and frame rate";
        got.push_back(*f);
    }
    const uint32_t raw = SPA_MEDIA_SUBTYPE_raw, mjpg = SPA_MEDIA_SUBTYPE_mjpg;
    // One row for each --mode argument, in the same order; a swapped, missing or extra format
    // fails the comparison.
    const std::vector<OfferedFormat> expected = {
        {raw, SPA_VIDEO_FORMAT_NV12, 640, 480, SPA_CHOICE_Enum, {15, 15, 30}},
        {raw, SPA_VIDEO_FORMAT_NV12, 1280, 720, SPA_CHOICE_Range, {60, 5, 60}},
        {raw, SPA_VIDEO_FORMAT_YUY2, 320, 240, SPA_CHOICE_Enum, {30, 30}},
        {raw, SPA_VIDEO_FORMAT_I420, 640, 360, SPA_CHOICE_Enum, {10, 10, 20}},
        {mjpg, 0, 1920, 1080, SPA_CHOICE_Range, {30, 5, 30}},
    };
    EXPECT_EQ(got, expected);
}

// ---- frames --------------------------------------------------------------------------------------

struct StreamCase {
    // Used as the parameter part of the test name, with the same limits as in NodeCase.
    const char* label;
    std::string mode;
    Wanted wanted;
    // What the consumer asks for. The rate need not be the default of the mode, only one that the
    // mode allows.
    uint32_t width, height, rate;
    std::string memory;
    // The buffer type the consumer must see in each frame; it has to agree with the memory
    // argument given to the producer.
    uint32_t expectedDataType;
    // The default lets rows without additional producer arguments end at the data type.
    std::vector<std::string> extra = {};
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.label; }

class Streaming : public TestBedWith<StreamCase> {};

// Frames reach a linked consumer with increasing frame numbers in their pixels, matching header metadata,
// the expected picture, the offered memory, at the negotiated rate.
TEST_P(Streaming, FramesCarryIncreasingNumbers) {
    // Each row starts a fresh camera, links one consumer to it, waits for enough frames, and then
    // checks a copy of them.
    const StreamCase& c = GetParam();
    // The leading 320x240 NV12 mode is a decoy that no row asks for. If negotiation simply took
    // the first format offered, the consumer would not get the picture it wants.
    std::vector<std::string> args = {"--name", "lumvex.test.stream", "--mode", "nv12:320x240@30", "--mode", c.mode,
                                     "--memory", c.memory};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto camera = graph().startCamera(args);
    ASSERT_TRUE(camera) << graph().error();
    Client client;
    Client::Lock lock(client.loop());
    Consumer consumer(client, c.wanted, c.width, c.height, c.rate);
    std::string why;
    // Success means that the link was made, not that a format was agreed:
    // AFormatNotOfferedIsRefusedOnTheLink also gets past linkTo. Only arriving frames prove the
    // negotiation.
    ASSERT_TRUE(consumer.linkTo(camera.nodeId, &why)) << why;
    // Twelve frames give at least eleven intervals for the median below. At the slowest rate in
    // the table, 15 per second, they take about 0.8 s, far inside the 10 s limit.
    const size_t wantFrames = 12;
    ASSERT_TRUE(client.wait([&] { return consumer.frames().size() >= wantFrames; }, 10000ms))
        << "got " << consumer.frames().size() << " frames; consumer state "
        << pw_stream_state_as_string(consumer.state());

    // A copy, so that the checks work on one fixed list. It may hold more than twelve frames.
    const auto frames = consumer.frames();
    // Taken after the frames were copied, so a correct pts cannot lie after it and the subtraction
    // below does not wrap.
    const uint64_t now = monotonicNow();
    std::vector<int64_t> periods;
    for (size_t i = 0; i < frames.size(); i++) {
        const Frame& f = frames[i];
        SCOPED_TRACE("frame " + std::to_string(i));
        // Fatal, because the number is compared with the header's and the previous frame's below.
        // The picture check is not, so that one bad picture does not hide the other results.
        ASSERT_TRUE(f.pixelNumberValid) << f.mismatch;
        EXPECT_TRUE(f.pictureMatches) << f.mismatch;
        EXPECT_EQ(f.dataType, c.expectedDataType);
        ASSERT_TRUE(f.hasHeader);
        EXPECT_EQ(f.seq, f.pixelNumber) << "header seq and the number in the pixels differ";
        EXPECT_LE(static_cast<uint64_t>(f.pts), f.arrived) << "pts is not CLOCK_MONOTONIC at production";
        // Rejects timestamps that lie before arrival but come from a different starting point,
        // such as a pts of 0 on a machine that has been up for an hour. A pts later than now wraps
        // to a huge value and fails as well.
        EXPECT_LT(now - static_cast<uint64_t>(f.pts), 30 * SPA_NSEC_PER_SEC);
        if (i > 0) {
            // Strictly greater, but not by exactly one: 7 then 9 passes, since a frame may be
            // skipped, while 7 then 7 fails as a repeat.
            EXPECT_GT(f.pixelNumber, frames[i - 1].pixelNumber) << "frame numbers must increase";
            periods.push_back(f.pts - frames[i - 1].pts);
        }
    }
    // The producer runs at the negotiated rate (median interval, loosely: this is not a timing test).
    std::sort(periods.begin(), periods.end());
    // A skipped or late frame stretches single intervals and would pull a mean, but leaves the
    // median in place. With twelve frames there are eleven intervals and index 5 is the middle
    // one.
    const double median = static_cast<double>(periods[periods.size() / 2]);
    // In nanoseconds, like pts. At 30 per second it is 33.3 ms and the accepted band is 20 to 50
    // ms, so a producer stuck at 15 per second (66.7 ms) fails; at 15 the band is 40 to 100 ms,
    // which shuts out 30.
    const double period = 1e9 / c.rate;
    EXPECT_GT(median, 0.6 * period);
    EXPECT_LT(median, 1.5 * period);
}

// The rows cross pixel format, memory type and rate choice. From the same list, NV12 asks for 30
// and NV12SlowerRateOfAList for 15; YUY2RateFromARange asks for 50 and MJPEGSmall for 20, which
// lie inside their ranges and are neither bound. The padded rows run the same picture check with a
// stride larger than the packed row.
INSTANTIATE_TEST_SUITE_P(
    TestBed, Streaming,
    ::testing::Values(
        StreamCase{"NV12", "nv12:640x480@15,30", Wanted::NV12, 640, 480, 30, "memfd", SPA_DATA_MemFd},
        StreamCase{"NV12SlowerRateOfAList", "nv12:640x480@15,30", Wanted::NV12, 640, 480, 15, "memfd", SPA_DATA_MemFd},
        StreamCase{"NV12MemPtr", "nv12:640x480@30", Wanted::NV12, 640, 480, 30, "memptr", SPA_DATA_MemPtr},
        StreamCase{"YUY2", "yuy2:640x360@30", Wanted::YUY2, 640, 360, 30, "memfd", SPA_DATA_MemFd},
        StreamCase{"YUY2RateFromARange", "yuy2:320x240@5-60", Wanted::YUY2, 320, 240, 50, "memptr", SPA_DATA_MemPtr},
        StreamCase{"I420", "i420:320x180@30", Wanted::I420, 320, 180, 30, "memfd", SPA_DATA_MemFd},
        StreamCase{"NV12PaddedRows", "nv12:640x360@30", Wanted::NV12, 640, 360, 30, "memfd", SPA_DATA_MemFd,
                   {"--row-padding", "64"}},
        StreamCase{"YUY2PaddedRows", "yuy2:320x240@30", Wanted::YUY2, 320, 240, 30, "memptr", SPA_DATA_MemPtr,
                   {"--row-padding", "32"}},
        StreamCase{"MJPEG", "mjpeg:1280x720@30", Wanted::MJPEG, 1280, 720, 30, "memfd", SPA_DATA_MemFd},
        StreamCase{"MJPEGSmall", "mjpeg:160x120@15-30", Wanted::MJPEG, 160, 120, 20, "memptr", SPA_DATA_MemPtr}),
    [](const auto& p) { return std::string(p.param.label); });

// The stride a padded producer announces is the one its frames use (a consumer reading width-wide rows
// would see the picture shear).
TEST_F(TestBed, RowPaddingShowsInTheChunkStride) {
    auto camera = graph().startCamera({"--name", "lumvex.test.pad", "--mode", "nv12:320x240@30", "--row-padding", "48"});
    ASSERT_TRUE(camera) << graph().error();
    Client client;
    Client::Lock lock(client.loop());
    Consumer consumer(client, Wanted::NV12, 320, 240, 30);
    std::string why;
    ASSERT_TRUE(consumer.linkTo(camera.nodeId, &why)) << why;
    ASSERT_TRUE(client.wait([&] { return consumer.frames().size() >= 2; }, 5000ms));
    // NV12 has one byte per pixel in its luma plane, so a packed row is 320 bytes and the stride
    // must be 368 with the padding added.
    EXPECT_EQ(consumer.frames()[0].stride, 320 + 48);
}

// One producer serves consumers one after the other, each at the format and rate it asks for.
TEST_F(TestBed, TheNextConsumerGetsItsOwnFormatAndRate) {
    // One camera serves the whole loop below; restarting it for each consumer would hide a
    // producer that cannot renegotiate.
    auto camera = graph().startCamera(
        {"--name", "lumvex.test.reneg", "--mode", "nv12:640x480@15,30", "--mode", "yuy2:320x240@10-60"});
    ASSERT_TRUE(camera) << graph().error();
    Client client;
    Client::Lock lock(client.loop());
    struct Ask {
        Wanted format;
        uint32_t width, height, rate;
    };
    // Holds the last frame number plus one, so that 0 can mean "none yet" and a first frame
    // numbered 0 still passes. After frame 7 it is 8: frame 8 passes because 9 > 8, and another 7
    // fails because 8 > 8 is false.
    uint32_t lastNumber = 0;
    // The last request goes back to the first format at the other rate, so the producer must
    // change format twice and must not keep the old rate.
    for (const Ask& ask : {Ask{Wanted::NV12, 640, 480, 30}, Ask{Wanted::YUY2, 320, 240, 12}, Ask{Wanted::NV12, 640, 480, 15}}) {
        SCOPED_TRACE(std::to_string(ask.width) + "x" + std::to_string(ask.height) + "@" + std::to_string(ask.rate));
        auto consumer = std::make_unique<Consumer>(client, ask.format, ask.width, ask.height, ask.rate);
        std::string why;
        ASSERT_TRUE(consumer->linkTo(camera.nodeId, &why)) << why;
        // Six frames leave five intervals, enough for a middle one. At 12 per second, the slowest
        // request, they take about half a second.
        ASSERT_TRUE(client.wait([&] { return consumer->frames().size() >= 6; }, 5000ms));
        const auto frames = consumer->frames();
        std::vector<int64_t> periods;
        for (size_t i = 0; i < frames.size(); i++) {
            ASSERT_TRUE(frames[i].pixelNumberValid) << frames[i].mismatch;
            EXPECT_TRUE(frames[i].pictureMatches) << frames[i].mismatch;
            EXPECT_GT(frames[i].pixelNumber + 1, lastNumber) << "frame numbers go on across consumers";
            lastNumber = frames[i].pixelNumber + 1;
            if (i > 0) periods.push_back(frames[i].pts - frames[i - 1].pts);
        }
        std::sort(periods.begin(), periods.end());
        // At 12 per second the period is 83.3 ms and the band 50 to 125 ms, so a producer running
        // at the range's default of 60 (16.7 ms) fails.
        const double period = 1e9 / ask.rate, median = static_cast<double>(periods[periods.size() / 2]);
        EXPECT_GT(median, 0.6 * period);
        EXPECT_LT(median, 1.5 * period);
        // The consumer and its link end here, before the next one is created, so the node has one
        // consumer at a time.
        consumer.reset();
    }
}

// A consumer asking for a format the node does not offer gets no frame, and the link says why.
TEST_F(TestBed, AFormatNotOfferedIsRefusedOnTheLink) {
    // The pixel format and rate match what the consumer asks for; only the size does not, so it is
    // the size that prevents agreement.
    auto camera = graph().startCamera({"--name", "lumvex.test.refuse", "--mode", "nv12:640x480@30"});
    ASSERT_TRUE(camera) << graph().error();
    Client client;
    Client::Lock lock(client.loop());
    Consumer consumer(client, Wanted::NV12, 1024, 768, 30);
    std::string why;
    // Still expected to succeed: the formats are compared after the link exists, and the failure
    // arrives later as an error on the link's proxy.
    ASSERT_TRUE(consumer.linkTo(camera.nodeId, &why)) << why;
    EXPECT_TRUE(client.wait([&] { return !client.proxyErrors(consumer.linkProxyId()).empty(); }, 3000ms))
        << "no error on the link";
    const auto errors = client.proxyErrors(consumer.linkProxyId());
    // Fatal, since the first entry is read next. The wait above only records its failure and lets
    // the test go on.
    ASSERT_FALSE(errors.empty());
    // Matched as part of the message, so the text around it may vary, but a change to these words
    // breaks the test.
    EXPECT_NE(errors[0].find("no more input formats"), std::string::npos) << errors[0];
    EXPECT_TRUE(consumer.frames().empty());
    EXPECT_NE(consumer.state(), PW_STREAM_STATE_STREAMING);
}

// Frames must still flow with a readable number in their pixels, so a consumer can follow the
// sequence without the header.
TEST_F(TestBed, NoHeaderMetaLeavesTheHeaderOut) {
    auto camera = graph().startCamera({"--name", "lumvex.test.nometa", "--mode", "nv12:320x240@30", "--no-header-meta"});
    ASSERT_TRUE(camera) << graph().error();
    Client client;
    Client::Lock lock(client.loop());
    Consumer consumer(client, Wanted::NV12, 320, 240, 30);
    std::string why;
    ASSERT_TRUE(consumer.linkTo(camera.nodeId, &why)) << why;
    ASSERT_TRUE(client.wait([&] { return consumer.frames().size() >= 5; }, 10000ms));
    for (const Frame& f : consumer.frames()) {
        EXPECT_FALSE(f.hasHeader);
        EXPECT_TRUE(f.pixelNumberValid);
    }
}

// ---- controls ------------------------------------------------------------------------------------

constexpr uint32_t kCustom = SPA_PROP_START_CUSTOM;
// Each id is an offset added to the start of SPA's custom property range. The same id names a
// control in PropInfo, in Props and in a set, so the tests can use it as the key for all three.
constexpr uint32_t kAutoExposure = kCustom + 0x009a0901, kExposureAbsolute = kCustom + 0x009a0902,
                   kFocusAbsolute = kCustom + 0x009a090a, kFocusAuto = kCustom + 0x009a090c,
                   kWhiteBalanceAuto = kCustom + 0x0098090c, kZoomAbsolute = kCustom + 0x009a090d,
                   kPowerLineFrequency = kCustom + 0x00980918;

// prop id -> (value as int, was it a Bool)
std::map<uint32_t, std::pair<int32_t, bool>> readProps(Client& client, uint32_t node) {
    // Built afresh from the node on each call, which lets the control tests poll with it until a
    // change shows. When a key occurs more than once, the later value wins.
    std::map<uint32_t, std::pair<int32_t, bool>> values;
    for (const Pod& p : client.enumParams(node, SPA_PARAM_Props)) {
        const auto* obj = reinterpret_cast<const spa_pod_object*>(asPod(p));
        const spa_pod_prop* prop;
        SPA_POD_OBJECT_FOREACH(obj, prop) {
            int32_t i = 0;
            bool b = false;
            // The getters check the pod's type, so a Bool is not read as an Int and the flag
            // records how the node really stores the value. Properties of other types are left out
            // of the map.
            if (spa_pod_get_int(&prop->value, &i) == 0) values[prop->key] = {i, false};
            else if (spa_pod_get_bool(&prop->value, &b) == 0) values[prop->key] = {b ? 1 : 0, true};
        }
    }
    return values;
}

// Reads the controls from both sides: PropInfo for names, ranges and menu labels, then Props for
// the current values. The expected values at the end must equal the defaults that the ranges
// announce.
TEST_F(TestBed, ControlsAreOfferedAsAV4l2SourceOffersThem) {
    auto camera = graph().startCamera({"--name", "lumvex.test.controls", "--mode", "nv12:320x240@30"});
    ASSERT_TRUE(camera) << graph().error();
    Client client;
    Client::Lock lock(client.loop());
    struct Info {
        std::string name;
        uint32_t choice;
        std::vector<int32_t> values;
        std::vector<std::pair<int32_t, std::string>> labels;
    };
    // Keyed by property id, so two PropInfo objects for the same id would collapse into one and
    // show up in the count below.
    std::map<uint32_t, Info> infos;
    for (const Pod& p : client.enumParams(camera.nodeId, SPA_PARAM_PropInfo)) {
        uint32_t id = 0;
        const char* name = nullptr;
        const spa_pod* type = nullptr;
        const spa_pod* labels = nullptr;
        // Returns how many properties were filled in, or a negative error. Id, name and type are
        // required, labels are optional, so a plain control gives 3 and a menu gives 4.
        const int parsed = spa_pod_parse_object(asPod(p), SPA_TYPE_OBJECT_PropInfo, nullptr, SPA_PROP_INFO_id,
                                                SPA_POD_Id(&id), SPA_PROP_INFO_name, SPA_POD_String(&name),
                                                SPA_PROP_INFO_type, SPA_POD_PodChoice(&type), SPA_PROP_INFO_labels,
                                                SPA_POD_OPT_PodStruct(&labels));
        ASSERT_GE(parsed, 3) << "a PropInfo without id, name and a choice type";
        // The name is copied into a string here because the parsed pointers lead into the pod,
        // which does not outlive the loop.
        Info info{name, reinterpret_cast<const spa_pod_choice*>(type)->body.type, {}, {}};
        const auto* choice = reinterpret_cast<const spa_pod_choice*>(type);
        const int32_t* v;  // Int and Bool choices both hold 32-bit values
        // The default comes first. For a Step choice, minimum, maximum and step follow, so the
        // exposure time reads {166, 1, 5000, 1}.
        SPA_POD_CHOICE_FOREACH(choice, v) info.values.push_back(*v);
        if (labels) {
            spa_pod_parser parser;
            spa_pod_frame f;
            spa_pod_parser_pod(&parser, labels);
            // The parser starts outside the struct and must enter it before the members can be
            // read one by one.
            spa_pod_parser_push_struct(&parser, &f);
            int32_t index;
            const char* label;
            // Labels alternate between a menu index and its text. The index must be read first,
            // and the loop ends when the struct has no further pair.
            while (spa_pod_parser_get_int(&parser, &index) == 0 && spa_pod_parser_get_string(&parser, &label) == 0)
                info.labels.emplace_back(index, label);
        }
        infos[id] = info;
    }
    // Fatal, because the lookups below use operator[], which would add an empty entry for a
    // missing id instead of reporting it. Those comparisons would then fail with less helpful
    // values.
    ASSERT_EQ(infos.size(), 8u);
    EXPECT_EQ(infos[kAutoExposure].name, "Auto Exposure");
    EXPECT_EQ(infos[kAutoExposure].choice, static_cast<uint32_t>(SPA_CHOICE_Enum));
    // This Enum choice carries only its default; the menu's entries have to be taken from the
    // labels. They skip 2, which AMenuIndexTheDriverDoesNotOfferIsRejected relies on.
    EXPECT_EQ(infos[kAutoExposure].values, (std::vector<int32_t>{3}));
    EXPECT_EQ(infos[kAutoExposure].labels,
              (std::vector<std::pair<int32_t, std::string>>{{1, "Manual Mode"}, {3, "Aperture Priority Mode"}}));
    EXPECT_EQ(infos[kExposureAbsolute].name, "Exposure Time, Absolute");
    EXPECT_EQ(infos[kExposureAbsolute].choice, static_cast<uint32_t>(SPA_CHOICE_Step));
    EXPECT_EQ(infos[kExposureAbsolute].values, (std::vector<int32_t>{166, 1, 5000, 1}));
    EXPECT_EQ(infos[kFocusAuto].name, "Focus, Automatic Continuous");
    EXPECT_EQ(infos[kFocusAuto].values.at(0), 1);
    EXPECT_EQ(infos[kFocusAbsolute].name, "Focus, Absolute");
    EXPECT_EQ(infos[kFocusAbsolute].values, (std::vector<int32_t>{0, 0, 1023, 1}));
    EXPECT_EQ(infos[kWhiteBalanceAuto].name, "White Balance, Automatic");
    EXPECT_EQ(infos[kWhiteBalanceAuto].values.at(0), 1);
    EXPECT_EQ(infos[kZoomAbsolute].name, "Zoom, Absolute");
    EXPECT_EQ(infos[kZoomAbsolute].values, (std::vector<int32_t>{100, 100, 500, 1}));
    // Brightness is one of the controls the V4L2 source gives a property of SPA's own.
    EXPECT_EQ(infos[SPA_PROP_brightness].name, "Brightness");
    EXPECT_EQ(infos[SPA_PROP_brightness].values, (std::vector<int32_t>{0, -64, 64, 2}));
    EXPECT_EQ(infos[kPowerLineFrequency].labels,
              (std::vector<std::pair<int32_t, std::string>>{{0, "Disabled"}, {1, "50 Hz"}, {2, "60 Hz"}}));

    const auto values = readProps(client, camera.nodeId);
    // The whole map is compared, so an additional property fails too. The flag shows that the two
    // automatic switches are Bool while automatic exposure, a menu, is an Int.
    const std::map<uint32_t, std::pair<int32_t, bool>> defaults = {
        {kAutoExposure, {3, false}}, {kExposureAbsolute, {166, false}}, {kFocusAuto, {1, true}},
        {kFocusAbsolute, {0, false}}, {kWhiteBalanceAuto, {1, true}},   {kZoomAbsolute, {100, false}},
        {SPA_PROP_brightness, {0, false}}, {kPowerLineFrequency, {1, false}}};
    EXPECT_EQ(values, defaults);
}

// Both lists must be empty: a control that is described but has no value, or the reverse, would
// mislead a consumer.
TEST_F(TestBed, NoControlsOffersNone) {
    auto camera = graph().startCamera({"--name", "lumvex.test.plain", "--mode", "nv12:320x240@30", "--no-controls"});
    ASSERT_TRUE(camera) << graph().error();
    Client client;
    Client::Lock lock(client.loop());
    EXPECT_TRUE(client.enumParams(camera.nodeId, SPA_PARAM_PropInfo).empty());
    EXPECT_TRUE(readProps(client, camera.nodeId).empty());
}

struct ControlCase {
    const char* label;
    uint32_t prop;
    // Chooses the pod type that is sent, which need not be the type the node reports for the
    // control.
    bool asBool;
    int32_t set;
    // Differs from set only in the rows where the value is clamped.
    int32_t readBack;
};

void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.label; }

class ControlSet : public TestBedWith<ControlCase> {};

// pw_node_set_param(Props) lands and is read back from the node's Props, clamped as a driver clamps.
TEST_P(ControlSet, IsReadBackFromTheNode) {
    // Builds a Props object with a single property, sends it, and polls the node until the
    // expected value can be read back.
    const ControlCase& c = GetParam();
    auto camera = graph().startCamera({"--name", "lumvex.test.set", "--mode", "nv12:320x240@30"});
    ASSERT_TRUE(camera) << graph().error();
    Client client;
    Client::Lock lock(client.loop());
    // The finished pod is built in this array and props points into it, so it must stay alive
    // until setProps has been called.
    uint8_t storage[256];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    spa_pod_frame f;
    spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
    // Writes only the key and flags; the value must be added directly after it and before the
    // object is closed.
    spa_pod_builder_prop(&b, c.prop, 0);
    if (c.asBool) spa_pod_builder_bool(&b, c.set != 0);
    else spa_pod_builder_int(&b, c.set);
    const auto* props = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f));
    // A result of 0 or more only says that the request went out. Whether the producer applied it
    // is seen by reading back.
    ASSERT_GE(client.setProps(camera.nodeId, props), 0);
    // The set travels to the producer and its answer back to the daemon; read until it shows (bounded).
    std::pair<int32_t, bool> value{};
    const bool landed = client.wait(
        [&] {
            // Assigned to a variable outside the lambda so that the failure message can show the
            // last value read.
            value = readProps(client, camera.nodeId)[c.prop];
            return value.first == c.readBack;
        },
        3000ms);
    EXPECT_TRUE(landed) << "read back " << value.first << ", expected " << c.readBack;
    // Other controls are untouched.
    const auto all = readProps(client, camera.nodeId);
    if (c.prop != kZoomAbsolute) {
        EXPECT_EQ(all.at(kZoomAbsolute).first, 100);
    }
    if (c.prop != kExposureAbsolute) {
        EXPECT_EQ(all.at(kExposureAbsolute).first, 166);
    }
}

// Zoom runs from 100 to 500, so 9000 reads back as 500 and -5 as 100. ExposureTime expects 20 to
// be kept although automatic exposure is still at its default, and WhiteBalanceOffAsInt sends an
// Int to a control that is reported as a Bool.
INSTANTIATE_TEST_SUITE_P(
    TestBed, ControlSet,
    ::testing::Values(ControlCase{"Zoom", kZoomAbsolute, false, 300, 300},
                      ControlCase{"ZoomAboveMaximumIsClamped", kZoomAbsolute, false, 9000, 500},
                      ControlCase{"ZoomBelowMinimumIsClamped", kZoomAbsolute, false, -5, 100},
                      ControlCase{"ExposureTime", kExposureAbsolute, false, 20, 20},
                      ControlCase{"ManualExposure", kAutoExposure, false, 1, 1},
                      ControlCase{"FocusPosition", kFocusAbsolute, false, 512, 512},
                      ControlCase{"ContinuousFocusOffAsBool", kFocusAuto, true, 0, 0},
                      ControlCase{"WhiteBalanceOffAsInt", kWhiteBalanceAuto, false, 0, 0}),
    [](const auto& p) { return std::string(p.param.label); });

// The pod lies in the builder's buffer and is valid only as long as that is. A second call on the
// same builder appends after the first pod, so both stay intact while there is room.
const spa_pod* intProps(spa_pod_builder* b, uint32_t prop, int32_t value) {
    return static_cast<const spa_pod*>(
        spa_pod_builder_add_object(b, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, prop, SPA_POD_Int(value)));
}

TEST_F(TestBed, AMenuIndexTheDriverDoesNotOfferIsRejected) {
    auto camera = graph().startCamera({"--name", "lumvex.test.menu", "--mode", "nv12:320x240@30"});
    ASSERT_TRUE(camera) << graph().error();
    Client client;
    Client::Lock lock(client.loop());
    // Holds both pods built below; each takes 40 bytes.
    uint8_t storage[256];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    // 2 (shutter priority) is not among the menu's entries; the zoom set after it marks when it was handled,
    // since the producer applies sets in order.
    ASSERT_GE(client.setProps(camera.nodeId, intProps(&b, kAutoExposure, 2)), 0);
    ASSERT_GE(client.setProps(camera.nodeId, intProps(&b, kZoomAbsolute, 200)), 0);
    // Once the zoom reads 200, the earlier set has been dealt with. Checking the exposure at once
    // would pass even if the rejection were merely still to come.
    ASSERT_TRUE(client.wait([&] { return readProps(client, camera.nodeId)[kZoomAbsolute].first == 200; }, 3000ms));
    // 3 is the default, so the rejected value left the control as it was rather than moving it to
    // another entry.
    EXPECT_EQ(readProps(client, camera.nodeId)[kAutoExposure].first, 3);
}

// ---- going away ----------------------------------------------------------------------------------

TEST_F(TestBed, UnplugRemovesTheNodeAndPausesTheConsumer) {
    auto camera = graph().startCamera({"--name", "lumvex.test.unplug", "--mode", "nv12:320x240@30"});
    ASSERT_TRUE(camera) << graph().error();
    // Copied because the camera handle goes to unplug, and the id is still needed to look for the
    // node afterwards.
    const uint32_t node = camera.nodeId;
    Client client;
    Client::Lock lock(client.loop());
    Consumer consumer(client, Wanted::NV12, 320, 240, 30);
    std::string why;
    ASSERT_TRUE(consumer.linkTo(node, &why)) << why;
    ASSERT_TRUE(client.wait([&] { return consumer.frames().size() >= 3; }, 10000ms));
    {
        // The loop thread cannot run its callbacks while this thread holds the lock, so it is
        // released while unplug takes effect. It must be taken again before anything else: the
        // ASSERT can return from the function, and the Lock destructor expects a locked loop.
        pw_thread_loop_unlock(client.loop());
        const bool unplugged = graph().unplug(camera);
        pw_thread_loop_lock(client.loop());
        ASSERT_TRUE(unplugged);
    }
    EXPECT_TRUE(client.wait([&] { return !client.global(node); })) << "the node stayed after its producer died";
    EXPECT_TRUE(client.wait([&] { return consumer.state() != PW_STREAM_STATE_STREAMING; }))
        << "the consumer kept streaming";
    // Counted only after streaming has stopped, since frames already on their way may still arrive
    // before that.
    const size_t count = consumer.frames().size();
    // Gives events that are still queued a chance to be delivered, so that a late frame would be
    // counted.
    client.roundTrip();
    EXPECT_EQ(consumer.frames().size(), count) << "frames after unplug";
}

TEST_F(TestBed, StopEndsTheProducerCleanly) {
    auto camera = graph().startCamera({"--name", "lumvex.test.stop", "--mode", "nv12:320x240@30"});
    ASSERT_TRUE(camera) << graph().error();
    const uint32_t node = camera.nodeId;
    // Connected before the stop, so that this client is there while the node goes away. The lock
    // is taken only after stop returns, which leaves the loop free to run meanwhile.
    Client client;
    EXPECT_TRUE(graph().stop(camera)) << graph().error();  // exit status 0 after SIGTERM
    Client::Lock lock(client.loop());
    EXPECT_TRUE(client.wait([&] { return !client.global(node); }));
}

// The rgb format is not accepted, so the producer ends before it announces itself and the handle
// tests false. TearDown still applies its check afterwards, so a refused start must not be counted
// as a producer that failed later.
TEST_F(TestBed, BadArgumentsFailToStartWithAClearError) {
    auto camera = graph().startCamera({"--name", "lumvex.test.bad", "--mode", "rgb:320x240@30"});
    EXPECT_FALSE(camera);
    EXPECT_NE(graph().error().find("without its ready line"), std::string::npos) << graph().error();
}

// ---- microphones ---------------------------------------------------------------------------------

struct MicrophoneCase {
    const char* label;
    std::vector<std::string> args;
    std::map<std::string, std::string> expected;
    // Written as "name/direction" in ascending order of global id. The list is compared whole, so
    // an additional port fails the test.
    std::vector<std::string> ports;
};
void PrintTo(const MicrophoneCase& c, std::ostream* os) { *os << c.label; }

class MicrophoneNode : public TestBedWith<MicrophoneCase> {};

// The node has the properties a consumer reads a microphone's kind and format from, and one DSP output
// port per channel without a session manager's help.
TEST_P(MicrophoneNode, AppearsWithItsPropertiesAndPorts) {
    // Follows the pattern of the ProducerNode test: identity from the registry's global,
    // descriptive properties from the node's own info.
    const MicrophoneCase& c = GetParam();
    auto mic = graph().startMicrophone(c.args);
    ASSERT_TRUE(mic) << graph().error();
    Client client;
    Client::Lock lock(client.loop());
    const auto node = client.global(mic.nodeId);
    ASSERT_TRUE(node);
    EXPECT_EQ(propOr(*node, PW_KEY_MEDIA_CLASS), "Audio/Source");
    EXPECT_EQ(propOr(*node, PW_KEY_OBJECT_SERIAL), std::to_string(mic.serial));
    Client::Global info{PW_TYPE_INTERFACE_Node, client.nodeInfoProps(mic.nodeId)};
    for (const auto& [key, value] : c.expected) EXPECT_EQ(propOr(info, key), value) << key;
    std::vector<std::string> ports;
    // Looks up ids one by one and keeps this node's ports; ids from 1000 up are not looked at. The
    // walk fixes the order of the result, so FL must have a lower id than FR.
    for (uint32_t id = 0; id < 1000; id++) {
        const auto g = client.global(id);
        if (g && g->type == PW_TYPE_INTERFACE_Port && propOr(*g, PW_KEY_NODE_ID) == std::to_string(mic.nodeId))
            ports.push_back(propOr(*g, PW_KEY_PORT_NAME) + "/" + propOr(*g, PW_KEY_PORT_DIRECTION));
    }
    EXPECT_EQ(ports, c.ports);
}

// The first row gives neither rate nor channels, so 48000 and 1 are the microphone's defaults; the
// second overrides both and must get two ports. Bare shows that bus, form factor and description
// are absent when not given.
INSTANTIATE_TEST_SUITE_P(
    TestBed, MicrophoneNode,
    ::testing::Values(
        MicrophoneCase{"UsbHeadsetMono48k",
                       {"--name", "lumvex.test.mic.usb", "--description", "USB Headset Mic", "--bus", "usb",
                        "--form-factor", "headset"},
                       {{"node.name", "lumvex.test.mic.usb"},
                        {"node.description", "USB Headset Mic"},
                        {"device.bus", "usb"},
                        {"device.form-factor", "headset"},
                        {"audio.rate", "48000"},
                        {"audio.channels", "1"}},
                       {"capture_MONO/out"}},
        MicrophoneCase{"InternalStereo44k",
                       {"--name", "lumvex.test.mic.internal", "--description", "Built-in Mic", "--bus", "pci",
                        "--form-factor", "internal", "--rate", "44100", "--channels", "2"},
                       {{"device.bus", "pci"}, {"device.form-factor", "internal"}, {"audio.rate", "44100"},
                        {"audio.channels", "2"}},
                       {"capture_FL/out", "capture_FR/out"}},
        MicrophoneCase{"Bare",
                       {"--name", "lumvex.test.mic.bare"},
                       {{"node.description", "<absent>"}, {"device.bus", "<absent>"}, {"device.form-factor", "<absent>"}},
                       {"capture_MONO/out"}}),
    [](const auto& p) { return std::string(p.param.label); });

// Without a session manager the player links itself, channel by channel, to the sink it is told.
TEST_F(TestBed, ThePlayerLinksItselfToTheNullSink) {
    // Two channels, so that a link between the wrong channels can be told from a right one, which
    // a mono player could not show.
    auto player = graph().startPlayer({"--target", PipeWireGraph::kNullSinkName, "--channels", "2"});
    ASSERT_TRUE(player) << graph().error();
    Client client;
    Client::Lock lock(client.loop());
    const auto sink = client.nodeNamed(PipeWireGraph::kNullSinkName);
    ASSERT_TRUE(sink);
    std::vector<std::string> linked;  // "<player port channel> -> <sink port channel>"
    // Link properties name ports only by id, so each id is looked up to find its channel. A port
    // that has disappeared gives "?", which shows in the comparison instead of failing the lookup.
    auto channelOf = [&](const std::string& port) {
        const auto g = client.global(static_cast<uint32_t>(std::stoul(port)));
        return g ? propOr(*g, PW_KEY_AUDIO_CHANNEL) : "?";
    };
    for (uint32_t id = 0; id < 1000; id++) {
        const auto g = client.global(id);
        if (!g || g->type != PW_TYPE_INTERFACE_Link) continue;
        // Both ends must match, so links that lead elsewhere or come from another node are
        // ignored.
        if (propOr(*g, PW_KEY_LINK_OUTPUT_NODE) != std::to_string(player.nodeId) ||
            propOr(*g, PW_KEY_LINK_INPUT_NODE) != std::to_string(*sink))
            continue;
        linked.push_back(channelOf(propOr(*g, PW_KEY_LINK_OUTPUT_PORT)) + " -> " +
                         channelOf(propOr(*g, PW_KEY_LINK_INPUT_PORT)));
    }
    // The ids of the links need not follow the channel order, so the list is sorted before it is
    // compared. A crossed, missing or doubled link still fails.
    std::sort(linked.begin(), linked.end());
    EXPECT_EQ(linked, (std::vector<std::string>{"FL -> FL", "FR -> FR"}));
}

// ---- the daemon and the metadata -----------------------------------------------------------------

TEST_F(TestBed, DefaultMetadataIsSetAndCleared) {
    // Set through the graph but read back with the pw-metadata tool, so the value must have
    // reached the daemon and not just the code that set it.
    ASSERT_TRUE(graph().setMetadata("default.video.source", R"({"name":"lumvex.test.front"})")) << graph().error();
    std::string out;
    ASSERT_EQ(graph().runTool({"pw-metadata", "-n", "default", "0", "default.video.source"}, &out), 0);
    EXPECT_NE(out.find(R"(value:'{"name":"lumvex.test.front"}')"), std::string::npos) << out;
    EXPECT_NE(out.find("type:'Spa:String:JSON'"), std::string::npos) << out;
    ASSERT_TRUE(graph().clearMetadata("default.video.source")) << graph().error();
    // The tool must still succeed when the key has no value. The check after it needs out to hold
    // only this second answer, since the first one contained the name.
    ASSERT_EQ(graph().runTool({"pw-metadata", "-n", "default", "0", "default.video.source"}, &out), 0);
    EXPECT_EQ(out.find("lumvex.test.front"), std::string::npos) << out;
}

TEST_F(TestBed, DaemonKilledAndRestarted) {
    auto camera = graph().startCamera({"--name", "lumvex.test.crash", "--mode", "nv12:320x240@30"});
    ASSERT_TRUE(camera) << graph().error();
    // The camera is left running on purpose, so the graph has a live producer when its daemon
    // disappears.
    graph().killDaemon();
    // The short limit bounds a call that has nobody to answer it; a non-zero result is the
    // expected outcome.
    EXPECT_NE(graph().runTool({"pw-cli", "info", "0"}, nullptr, 1s), 0) << "the daemon still answers";
    // Later tests use the same graph, so the restart serves them as well as this test.
    ASSERT_TRUE(graph().restartDaemon()) << graph().error();
    // The old producer lost its daemon; a new one comes up in the restarted graph and a client sees it.
    auto again = graph().startCamera({"--name", "lumvex.test.crash", "--mode", "nv12:320x240@30"});
    ASSERT_TRUE(again) << graph().error();
    // Created after the restart, so what it lists comes from the new daemon.
    Client client;
    ASSERT_TRUE(client.connected());
    Client::Lock lock(client.loop());
    EXPECT_TRUE(client.nodeNamed("lumvex.test.crash"));
}

TEST_F(TestBed, WirePlumberGraphRunsBesideAndCleansUp) {
    // Declared outside the block because the path is checked after the graph that owned it has
    // been destroyed.
    std::string dir;
    {
        // A second graph beside the shared one. Its scope ends before the last check, so its
        // destructor has run by the time the directory is looked for.
        PipeWireGraph wp;
        ASSERT_TRUE(wp.start(true)) << wp.error();
        dir = wp.runtimeDir();
        // Different directories keep the two daemons apart; the last lookup in this block confirms
        // it from the shared graph's side.
        EXPECT_NE(dir, graph().runtimeDir());
        auto camera =
            wp.startCamera({"--name", "lumvex.test.wp", "--description", "WP Camera", "--mode", "nv12:320x240@30"});
        ASSERT_TRUE(camera) << wp.error();
        std::string out;
        ASSERT_EQ(wp.runTool({"pw-cli", "ls", "Node"}, &out), 0);
        EXPECT_NE(out.find("lumvex.test.wp"), std::string::npos) << out;
        // Confirms that the session manager is connected to this daemon, and not merely that start
        // returned true.
        ASSERT_EQ(wp.runTool({"pw-cli", "ls", "Client"}, &out), 0);
        EXPECT_NE(out.find("WirePlumber"), std::string::npos) << out;
        ASSERT_TRUE(wp.setMetadata("default.video.source", R"({"name":"lumvex.test.wp"})")) << wp.error();
        ASSERT_EQ(wp.runTool({"pw-metadata", "-n", "default", "0", "default.video.source"}, &out), 0);
        EXPECT_NE(out.find("lumvex.test.wp"), std::string::npos) << out;
        // This process's own graph does not see the other graph's camera.
        EXPECT_EQ(graph().runTool({"pw-cli", "ls", "Node"}, &out), 0);
        EXPECT_EQ(out.find("lumvex.test.wp"), std::string::npos);
    }
    // Checks the destructor's cleanup. It is reached only when no ASSERT in the block has failed,
    // since that would return from the test first.
    EXPECT_FALSE(std::filesystem::exists(dir)) << "the graph left its runtime directory behind";
}

}  // namespace
