// The camera of the streaming proofs checked against a client no one here
// wrote: FFmpeg receives each video mount over RTSP and copies the frames
// out, and those decode to the encoder output the server wrote beside its
// payloaders. The comparison helper itself is checked on small tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/frame_hash.h"
#include "support/rtsp_server_fixture.h"

namespace {

// 127.0.24.1 belongs to these tests (each e2e test takes its own address).
constexpr const char* kAddress = "127.0.24.1";

TEST(FrameHashRun, FindsTheDeliveredPicturesAsOneRun) {
  const std::vector<std::string> encoder = {"a", "a", "b", "c", "d", "e"};
  struct Case {
    std::vector<std::string> delivered;
    long at;
  } cases[] = {
      {{"a", "b", "c"}, 1},        // the repeated first picture: the second one starts the run
      {{"c", "d", "e"}, 3},        // a late joiner
      {{"a", "a", "b"}, 0},
      {{"b", "d"}, -1},            // a picture missing in the middle
      {{"c", "b"}, -1},            // out of order
      {{"d", "e", "f"}, -1},       // more than the encoder made
      {{}, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(framehash::FindRun(encoder, c.delivered), c.at);
}

// What FFmpeg receives over the wire decodes to the server's own encoder
// output, so a failing proof of the plug-in points at the plug-in.
TEST(RtspServerFixture, FfmpegReceivesTheEncoderOutput) {
  RtspServer server(kAddress);
  ASSERT_RTSP_SERVER_STARTS(server);
  char dir[] = "/tmp/corvane-fixture-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  struct Mount {
    const char* path;
    const char* format;
  } mounts[] = {{"/h264", "h264"}, {"/jpeg", "mjpeg"}};
  for (const Mount& m : mounts) {
    SCOPED_TRACE(m.path);
    const std::string got = std::string(dir) + "/got." + m.format;
    const std::string command = std::string("ffmpeg -nostdin -v error -rtsp_transport tcp -i ") + server.Url(m.path) +
                                " -t 1.5 -c copy -f " + m.format + " " + got + " 2>/dev/null";
    ASSERT_EQ(system(command.c_str()), 0);
    const std::vector<std::string> tees = server.TeeFiles(m.path, "video");
    ASSERT_EQ(tees.size(), 1u);
    EXPECT_TRUE(framehash::SamePictures(tees[0], got, m.format, 30));
  }
  server.Stop();
  EXPECT_EQ(system((std::string("rm -rf ") + dir).c_str()), 0);
}

}  // namespace
