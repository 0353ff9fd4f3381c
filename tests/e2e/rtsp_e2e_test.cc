// Streaming end to end against a real RTSP server: GStreamer's server plays
// the camera, the plug-in's manager loop runs as the host's Read runs it, and
// what the host callback receives is checked against what the server's
// encoders produced, picture by picture, with FFmpeg decoding both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "stream_env.h"
#include "support/frame_hash.h"
#include "support/rtsp_server_fixture.h"

namespace e2e {
namespace {

[[maybe_unused]] std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int64_t RecordMs(const RecordedFrame& f) { return static_cast<int64_t>(f.seconds) * 1000 + f.milliseconds; }

// ---- Video: every codec over UDP and TCP ---------------------------------------

struct VideoCase {
  const char* name;
  int slot;
  const char* path;
  CodecType codec;
  bool tcp;
  const char* format;  // FFmpeg's input format for the elementary stream
  uint32_t mediaCode;
  std::vector<std::string> serverArgs;
  bool login = false;  // the server asks for Basic credentials, the device has them
};

void PrintTo(const VideoCase& c, std::ostream* os) { *os << c.name; }

class VideoStream : public StreamEnv, public ::testing::WithParamInterface<VideoCase> {};

// Pictures enough for a few key-frame intervals.
constexpr size_t kPictures = 45;
constexpr int kFps = 30;

TEST_P(VideoStream, FramesDecodeToTheEncoderPicturesWithRightRecords) {
  const VideoCase& c = GetParam();
  const Slot slot{c.slot};
  std::vector<std::string> args = slot.ServerArgs();
  args.insert(args.end(), {"--gop", "15", "--fps", std::to_string(kFps)});
  args.insert(args.end(), c.serverArgs.begin(), c.serverArgs.end());
  if (c.login) args.insert(args.end(), {"--user", "viewer", "--password", "s3cret"});
  RtspServer server(slot.Address(), args);
  ASSERT_RTSP_SERVER_STARTS(server);
  UsePorts(slot);

  DeviceSetup setup;
  setup.host = slot.Address();
  if (c.login) {
    setup.user = "viewer";
    setup.password = "s3cret";
  }
  setup.info = Connection(c.codec, CodecType::Unknown, c.path, c.tcp);
  const std::string delivered = dir_.File(std::string("delivered.") + c.format);
  ASSERT_TRUE(host_.Record(kRecordVideo, kVideoSource, delivered));
  StartLoop();
  AddDevice(1, setup);
  EXPECT_TRUE(WaitUntil([&] { return VideoFrames() >= kPictures; }, 25000))
      << VideoFrames() << " frames; log:\n" << ::testing::PrintToString(host_.Logs());
  StopLoop();
  host_.StopRecording();
  server.Stop();

  const std::vector<std::string> tees = server.TeeFiles(c.path, "video");
  ASSERT_EQ(tees.size(), 1u);
  EXPECT_TRUE(framehash::SamePictures(tees[0], delivered, c.format, kPictures));

  const std::vector<RecordedFrame> frames = host_.Frames(kRecordVideo, kVideoSource);
  ASSERT_GE(frames.size(), kPictures);
  // One record per decoded picture, and the record's frame type is the
  // decoder's: key frames where it finds them, predicted frames elsewhere.
  std::vector<bool> keys;
  std::string errors;
  ASSERT_TRUE(framehash::KeyFrameFlags(delivered, c.format, &keys, &errors)) << errors;
  ASSERT_EQ(keys.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(frames[i].frameType, keys[i] ? 1 : 2);
    EXPECT_EQ(frames[i].format, kMediaFormat | c.mediaCode);
    EXPECT_LT(frames[i].milliseconds, 1000);
  }
  EXPECT_EQ(frames[0].frameType, 1) << "the first record must be a key frame";

  // Every video record came from the input's address.
  for (const auto& r : host_.OfKind(kRecordVideo)) EXPECT_EQ(r.raw.source, kVideoSource);

  // The input's Connected report comes before its first frame.
  const std::vector<CapturedRecord> all = host_.Records();
  const auto firstFrame =
      std::find_if(all.begin(), all.end(), [](const CapturedRecord& r) { return r.kind() == kRecordVideo; });
  ASSERT_NE(firstFrame, all.end());
  const auto connected = std::find_if(all.begin(), firstFrame, [](const CapturedRecord& r) {
    return r.kind() == kRecordReport && r.text().find("Connected=\"1\"") != std::string::npos;
  });
  EXPECT_NE(connected, firstFrame) << "no Connected report before the first frame";
  EXPECT_EQ(ConnectedReports(), std::vector<bool>({true}));

  // Times come from the sender reports: the server's wall clock (the same
  // machine's), and the RTP clock between them, one frame period a frame.
  for (const RecordedFrame& f : frames) EXPECT_NEAR(RecordMs(f), f.arrivalMs, 1000);
  const double span = static_cast<double>(RecordMs(frames.back()) - RecordMs(frames.front()));
  const double expected = (frames.size() - 1) * 1000.0 / kFps;
  EXPECT_NEAR(span, expected, 60.0);
  for (size_t i = 1; i < frames.size(); ++i) {
    const int64_t step = RecordMs(frames[i]) - RecordMs(frames[i - 1]);
    EXPECT_GE(step, 20) << "frame " << i;
    EXPECT_LE(step, 80) << "frame " << i;
  }
}

const VideoCase kVideoCases[] = {
    {"H264_UDP", 10, "/h264", CodecType::H264, false, "h264", 64, {}},
    {"H264_TCP", 11, "/h264", CodecType::H264, true, "h264", 64, {}},
    {"MPEG4_UDP", 12, "/mpeg4", CodecType::MPEG4, false, "m4v", 32, {}},
    {"MPEG4_TCP", 13, "/mpeg4", CodecType::MPEG4, true, "m4v", 32, {}},
    {"JPEG_UDP", 14, "/jpeg", CodecType::JPEG, false, "mjpeg", 8, {}},
    {"JPEG_TCP", 15, "/jpeg", CodecType::JPEG, true, "mjpeg", 8, {}},
    // Four slices a picture: every slice of a frame in one record.
    {"H264_Slices_UDP", 16, "/h264", CodecType::H264, false, "h264", 64, {"--h264-slices", "4"}},
    // AnyVideo takes the SDP's first video codec; Basic credentials.
    {"H264_Any_Login_TCP", 17, "/h264", CodecType::AnyVideo, true, "h264", 64, {}, true},
};

INSTANTIATE_TEST_SUITE_P(Codecs, VideoStream, ::testing::ValuesIn(kVideoCases),
                         [](const ::testing::TestParamInfo<VideoCase>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
