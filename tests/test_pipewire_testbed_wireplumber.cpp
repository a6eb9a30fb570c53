// The test bed with a session manager: one private daemon and WirePlumber for this binary. WirePlumber
// links a consumer to a test camera named by target.object, owns the default metadata, and leaves the
// cameras alone otherwise.

#include <gtest/gtest.h>
#include <pipewire/pipewire.h>

#include <string>

#include "pipewire_graph.h"
#include "raw_pipewire_client.h"

namespace {

using lumvex::testing::PipeWireGraph;
using lumvex::testing::PipeWireGraphEnvironment;
using namespace lumvex::testing::raw;

auto* const graphEnvironment = PipeWireGraphEnvironment::install(true);

const bool pipewireInitialised = [] {
    pw_init(nullptr, nullptr);
    return true;
}();

PipeWireGraph& graph() { return PipeWireGraphEnvironment::graph(); }

// Each test sees only its own cameras, and a producer that failed fails the test.
class TestBedWithWirePlumber : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(graph().stopProducers()) << graph().error(); }
};
template <typename Param>
class WirePlumberParamTest : public TestBedWithWirePlumber, public ::testing::WithParamInterface<Param> {};

enum class TargetBy { NodeName, ObjectSerial };

struct TargetCase {
    const char* label;
    TargetBy by;
};
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.label; }

class WirePlumberTarget : public WirePlumberParamTest<TargetCase> {};

// WirePlumber 0.4 resolves target.object by node.name or by object.serial. (A number is taken as a serial:
// a node id given there may name another node whose serial it equals, or none, and then WirePlumber
// destroys the stream as "target not found".)
TEST_P(WirePlumberTarget, LinksAConsumerByTargetObject) {
    const TargetCase& c = GetParam();
    auto camera = graph().startCamera({"--name", "lumvex.test.wp.target", "--mode", "nv12:320x240@30"});
    ASSERT_TRUE(camera) << graph().error();
    const std::string target = c.by == TargetBy::NodeName ? "lumvex.test.wp.target" : std::to_string(camera.serial);
    Client client;
    ASSERT_TRUE(client.connected());
    Client::Lock lock(client.loop());
    Consumer consumer(client, Wanted::NV12, 320, 240, 30, target);
    ASSERT_TRUE(client.wait([&] { return consumer.frames().size() >= 3; }, 5000ms))
        << "consumer state " << pw_stream_state_as_string(consumer.state());
    for (const Frame& f : consumer.frames()) EXPECT_TRUE(f.pixelNumberValid && f.pictureMatches) << f.mismatch;
}

INSTANTIATE_TEST_SUITE_P(TestBed, WirePlumberTarget,
                         ::testing::Values(TargetCase{"ByNodeName", TargetBy::NodeName},
                                           TargetCase{"ByObjectSerial", TargetBy::ObjectSerial}),
                         [](const auto& p) { return std::string(p.param.label); });

TEST_F(TestBedWithWirePlumber, DefaultVideoSourceIsKeptInWirePlumbersMetadata) {
    auto camera = graph().startCamera({"--name", "lumvex.test.wp.default", "--mode", "nv12:320x240@30"});
    ASSERT_TRUE(camera) << graph().error();
    ASSERT_TRUE(graph().setMetadata("default.video.source", R"({"name":"lumvex.test.wp.default"})")) << graph().error();
    std::string out;
    ASSERT_EQ(graph().runTool({"pw-metadata", "-n", "default", "0", "default.video.source"}, &out), 0);
    EXPECT_NE(out.find(R"({"name":"lumvex.test.wp.default"})"), std::string::npos) << out;
    // One `default` metadata only: the daemon makes none of its own when WirePlumber runs.
    ASSERT_EQ(graph().runTool({"pw-cli", "ls", "Metadata"}, &out), 0);
    size_t defaults = 0;
    for (size_t at = out.find("metadata.name = \"default\""); at != std::string::npos;
         at = out.find("metadata.name = \"default\"", at + 1))
        defaults++;
    EXPECT_EQ(defaults, 1u) << out;
}

}  // namespace
