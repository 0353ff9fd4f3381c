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

#include <netinet/in.h>
#include <sys/socket.h>

#include "gst_client.h"
#include "stream/rtp_socket.h"
#include "stream_env.h"
#include "support/frame_hash.h"
#include "support/rtsp_server_fixture.h"

namespace e2e {
namespace {

// A frame's time is the server's wall clock (the same machine's) at its
// capture. It reaches the host soon after, or, when it came before the first
// sender report, with that report: at most the receiver's wait for one later.
void ExpectTimeOfArrival(int64_t recordMs, int64_t arrivalMs) {
  EXPECT_LE(recordMs, arrivalMs + 1000);
  EXPECT_GE(recordMs, arrivalMs - 1000 - RTPSocket::kSenderReportWaitMs);
}

// The shortest step between frames frameMs apart: the sender's own, or, while
// a sender report that came after the receiver's wait for one takes over
// from arrival timing, 9/10 of it (the receiver slews, never steps back).
int64_t ShortestStep(double frameMs, bool reportTookOver) {
  const double pace = reportTookOver ? 1.0 - RTPSocket::kSlewMsPerSecond / 1000.0 : 1.0;
  return static_cast<int64_t>(frameMs * pace);
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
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
  // machine's), and the RTP clock between them: the source's frames are
  // exactly 1/30 s apart, so the records step 33 or 34 ms and do not drift.
  // A later sender report may move the mapping by a millisecond or two (the
  // server samples its wall clock and its RTP clock apart, more so on a busy
  // machine), so one step may be off by that much; the span may not.
  // (A first report later than the receiver's wait finds the frames timed
  // from their arrival, a little behind the server's clock: then the steps
  // shorten while the difference is slewed out.)
  const bool tookOver = host_.Logged("timing frames from sender reports");
  for (const RecordedFrame& f : frames) ExpectTimeOfArrival(RecordMs(f), f.arrivalMs);
  const double span = static_cast<double>(RecordMs(frames.back()) - RecordMs(frames.front()));
  EXPECT_NEAR(span, (frames.size() - 1) * 1000.0 / kFps, tookOver ? 200.0 : 3.0);
  // A report that takes over from arrival timing and finds the frames
  // behind its clock moves them forward at once (only a step back is
  // slewed): one longer step, within the span's allowance, at the takeover.
  size_t forwardSteps = 0;
  for (size_t i = 1; i < frames.size(); ++i) {
    const int64_t step = RecordMs(frames[i]) - RecordMs(frames[i - 1]);
    const bool takeover = tookOver && step > 36 && step <= 36 + 200 && forwardSteps++ == 0;
    EXPECT_TRUE(step >= ShortestStep(1000.0 / kFps, tookOver) - 2 && (step <= 36 || takeover))
        << "frame " << i << " steps " << step << " ms";
  }
}

const VideoCase kVideoCases[] = {
    // A small MTU: most frames travel as FU-A fragments.
    {"H264_UDP", 10, "/h264", CodecType::H264, false, "h264", 64, {"--mtu", "600"}},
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

// Runs the test's server or ends the test; the slot's UDP ports go with it.
std::vector<std::string> ServerArgs(const Slot& slot, std::vector<std::string> more = {}) {
  std::vector<std::string> args = slot.ServerArgs();
  args.insert(args.end(), {"--gop", "15", "--fps", std::to_string(kFps)});
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

DeviceSetup H264Device(const Slot& slot, bool tcp, const std::string& path = "/h264") {
  DeviceSetup setup;
  setup.host = slot.Address();
  setup.info = Connection(CodecType::H264, CodecType::Unknown, path, tcp);
  return setup;
}

// H.264 with the PCMU audio of the "/h264a" mount, the device's audio input on.
DeviceSetup H264AudioDevice(const Slot& slot, bool tcp) {
  DeviceSetup setup = H264Device(slot, tcp, "/h264a");
  setup.info.audioCodec = CodecType::G711U;
  setup.audio = true;
  return setup;
}

// Whether a UDP port can be bound on the wildcard address, as the plug-in
// binds its pairs.
bool PortFree(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

class TransportTest : public StreamEnv, public ::testing::WithParamInterface<bool> {
 protected:
  bool Tcp() const { return GetParam(); }
};

std::string TransportName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "TCP" : "UDP"; }

// ---- A late joiner -------------------------------------------------------------

// The camera's encoder is shared: FFmpeg already watches it when the plug-in
// joins in the middle of a 3-second key-frame interval. Nothing before the
// next key frame reaches the host; the records begin at that key frame,
// behind the Connected report, and are the encoder's pictures from there on.
TEST_F(StreamEnv, LateJoinerStartsAtTheNextKeyFrame) {
  const Slot slot{27};
  std::vector<std::string> args = slot.ServerArgs();
  args.insert(args.end(), {"--gop", "90", "--fps", std::to_string(kFps)});
  RtspServer server(slot.Address(), args);
  ASSERT_RTSP_SERVER_STARTS(server);
  UsePorts(slot);
  const std::string watcher = "ffmpeg -nostdin -v error -rtsp_transport tcp -i " + server.Url("/h264") +
                              " -t 6 -c copy -f null - >/dev/null 2>&1";
  std::thread first([&] { EXPECT_EQ(system(watcher.c_str()), 0); });
  ASSERT_TRUE(server.WaitFor("request PLAY", 1, 10000));
  // Join once the encoder is past its first second of pictures (a busy
  // machine may take longer than that to start the medium at all).
  auto encoded = [&] {
    const std::vector<std::string> tees = server.TeeFiles("/h264", "video");
    std::vector<std::string> hashes;
    std::string errors;
    return tees.size() == 1 && framehash::HashPictures(tees[0], "h264", &hashes, &errors) ? hashes.size() : 0;
  };
  ASSERT_TRUE(WaitUntil([&] { return encoded() >= 35; }, 15000)) << encoded() << " pictures encoded";

  const std::string delivered = dir_.File("delivered.h264");
  ASSERT_TRUE(host_.Record(kRecordVideo, kVideoSource, delivered));
  StartLoop();
  AddDevice(1, H264Device(slot, false));
  EXPECT_TRUE(WaitUntil([&] { return VideoFrames() >= 20; }, 15000)) << ::testing::PrintToString(host_.Logs());
  StopLoop();
  host_.StopRecording();
  first.join();
  server.Stop();

  const std::vector<RecordedFrame> frames = host_.Frames(kRecordVideo, kVideoSource);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].frameType, 1);
  const std::vector<CapturedRecord> all = host_.Records();
  const auto firstFrame =
      std::find_if(all.begin(), all.end(), [](const CapturedRecord& r) { return r.kind() == kRecordVideo; });
  const auto connected = std::find_if(all.begin(), firstFrame, [](const CapturedRecord& r) {
    return r.kind() == kRecordReport && r.text().find("Connected=\"1\"") != std::string::npos;
  });
  EXPECT_NE(connected, firstFrame);
  // Both clients watched one medium: one encoder output.
  const std::vector<std::string> tees = server.TeeFiles("/h264", "video");
  ASSERT_EQ(tees.size(), 1u);
  EXPECT_TRUE(framehash::SamePictures(tees[0], delivered, "h264", 20));
  // Joined a second or more in: the pictures are the medium's from a later
  // key frame, not from its first. (The test card's ball loops, so the same
  // run of pictures may also stand earlier in the encoder's output: what
  // counts is that it stands at a key frame after the first second.)
  std::vector<std::string> encoder, got;
  std::vector<bool> keys;
  std::string errors;
  ASSERT_TRUE(framehash::HashPictures(tees[0], "h264", &encoder, &errors)) << errors;
  ASSERT_TRUE(framehash::HashPictures(delivered, "h264", &got, &errors)) << errors;
  ASSERT_TRUE(framehash::KeyFrameFlags(tees[0], "h264", &keys, &errors)) << errors;
  ASSERT_EQ(keys.size(), encoder.size());
  long at = framehash::FindRun(encoder, got, 30);
  while (at >= 0 && !keys[static_cast<size_t>(at)]) at = framehash::FindRun(encoder, got, static_cast<size_t>(at) + 1);
  EXPECT_GE(at, 30) << "no run of the delivered pictures at a key frame of the encoder after its first second";
}

// ---- Audio ---------------------------------------------------------------------

// The audio records carry the PCMU payload the server's encoder made, in
// order and whole, at 8 kHz: 160 bytes every 20 ms.
class AudioStream : public TransportTest {};

TEST_P(AudioStream, RecordsCarryThePcmuPayloadAt8kHz) {
  const Slot slot{Tcp() ? 19 : 18};
  RtspServer server(slot.Address(), ServerArgs(slot));
  ASSERT_RTSP_SERVER_STARTS(server);
  UsePorts(slot);
  DeviceSetup setup = H264AudioDevice(slot, Tcp());
  const std::string delivered = dir_.File("delivered.ulaw");
  ASSERT_TRUE(host_.Record(kRecordAudio, kAudioSource, delivered));
  StartLoop();
  AddDevice(1, setup);
  constexpr size_t kFrames = 60;
  EXPECT_TRUE(WaitUntil([&] { return host_.Count(kRecordAudio, kAudioSource) >= kFrames; }, 25000))
      << ::testing::PrintToString(host_.Logs());
  StopLoop();
  host_.StopRecording();
  server.Stop();

  const std::vector<RecordedFrame> frames = host_.Frames(kRecordAudio, kAudioSource);
  ASSERT_GE(frames.size(), kFrames);
  for (const auto& r : host_.OfKind(kRecordAudio)) EXPECT_EQ(r.raw.source, kAudioSource);
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(frames[i].format, kMediaFormat);  // media code 0: not a video codec
    EXPECT_EQ(frames[i].size, 160u);
    EXPECT_EQ(frames[i].frameType, 0);
    EXPECT_EQ(frames[i].flags, 0);
    ExpectTimeOfArrival(RecordMs(frames[i]), frames[i].arrivalMs);
    if (i > 0) {
      const int64_t step = RecordMs(frames[i]) - RecordMs(frames[i - 1]);
      EXPECT_TRUE(step >= ShortestStep(20, host_.Logged("timing frames from sender reports")) && step <= 20)
          << "steps " << step << " ms";
    }
  }

  // Noise: the delivered bytes fit the encoder's output at one place only.
  const std::vector<std::string> tees = server.TeeFiles("/h264a", "audio");
  ASSERT_EQ(tees.size(), 1u);
  const std::vector<uint8_t> encoder = ReadBytes(tees[0]);
  const std::vector<uint8_t> got = ReadBytes(delivered);
  ASSERT_EQ(got.size(), frames.size() * 160);
  const auto at = std::search(encoder.begin(), encoder.end(), got.begin(), got.end());
  EXPECT_NE(at, encoder.end()) << "the " << got.size() << " delivered bytes are not a run of the encoder's "
                               << encoder.size();
}

INSTANTIATE_TEST_SUITE_P(Transports, AudioStream, ::testing::Bool(), TransportName);

// ---- A wrong password ----------------------------------------------------------

// A server that takes Digest alone (GStreamer's GstRTSPAuth: MD5 without
// qop): DESCRIBE goes with Basic, the challenge is answered at once on the
// same connection, and every later request carries Digest. The pictures are
// the encoder's. Server at 127.0.61.20, with slot 43's ports.
TEST_F(StreamEnv, DigestOnlyServerStreamsTheEncodersPictures) {
  const Slot slot{43};
  const std::string address = "127.0.61.20";
  RtspServer server(address, ServerArgs(slot, {"--user", "viewer", "--password", "s3cret", "--auth", "digest"}));
  ASSERT_RTSP_SERVER_STARTS(server);
  UsePorts(slot);
  DeviceSetup setup;
  setup.host = address;
  setup.user = "viewer";
  setup.password = "s3cret";
  setup.info = Connection(CodecType::H264, CodecType::Unknown, "/h264", false);
  const std::string delivered = dir_.File("delivered.h264");
  ASSERT_TRUE(host_.Record(kRecordVideo, kVideoSource, delivered));
  const auto start = std::chrono::steady_clock::now();
  StartLoop();
  AddDevice(1, setup);
  ASSERT_TRUE(WaitUntil([&] { return VideoFrames() >= 1; }, 20000)) << ::testing::PrintToString(host_.Logs());
  const double firstFrame = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fprintf(stderr, "digest-only server: first frame %.2f s after the device was added\n", firstFrame);
  EXPECT_TRUE(WaitUntil([&] { return VideoFrames() >= 45; }, 25000)) << VideoFrames() << " frames";
  StopLoop();
  host_.StopRecording();
  server.Stop();
  const std::vector<std::string> tees = server.TeeFiles("/h264", "video");
  ASSERT_EQ(tees.size(), 1u);
  EXPECT_TRUE(framehash::SamePictures(tees[0], delivered, "h264", 45));
  EXPECT_TRUE(host_.Logged(address + " RTSP camera asks for Digest, answering its challenge"));
  EXPECT_EQ(host_.CountLogged("answering its challenge"), 1u) << "one challenge, then its nonce for SETUP and PLAY";
  for (const std::string& line : host_.Logs()) {
    EXPECT_EQ(line.find("Received RTSP status"), std::string::npos) << line;
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
  EXPECT_EQ(ConnectedReports(), std::vector<bool>({true}));
}

// The 401 is logged and the connection closes; the next try waits for the
// plug-in's reconnect pace, driven here through the clock.
TEST_F(StreamEnv, WrongPasswordLogs401AndRetriesOnlyAtThePace) {
  const Slot slot{20};
  RtspServer server(slot.Address(), ServerArgs(slot, {"--user", "viewer", "--password", "s3cret"}));
  ASSERT_RTSP_SERVER_STARTS(server);
  UsePorts(slot);
  DeviceSetup setup = H264Device(slot, true);
  setup.user = "viewer";
  setup.password = "wrong";
  setup.holdFd = HoldFd();
  StartLoop();
  AddDevice(1, setup);
  const std::string line = slot.Address() +
                           " RTSPSocket Received RTSP status 401 Unauthorized (camera asks for Basic), expected 200 OK.";
  ASSERT_TRUE(WaitUntil([&] { return host_.Logged(line); }, 10000)) << ::testing::PrintToString(host_.Logs());

  // No storm: the camera hears one DESCRIBE on one connection, and still only
  // that one after two seconds and after 295 more seconds of the clock.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(server.Count("request DESCRIBE"), 1u);
  EXPECT_EQ(server.Count("connect "), 1u);
  Clock::Freeze(Clock::NowMs());
  Clock::Advance(295 * 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(server.Count("request DESCRIBE"), 1u);

  // Once the pace (300 s) has passed, exactly one more try.
  Clock::Advance(10 * 1000);
  EXPECT_TRUE(server.WaitFor("request DESCRIBE", 2, 5000));
  EXPECT_TRUE(WaitUntil([&] { return host_.CountLogged(line) >= 2; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  StopLoop();
  EXPECT_EQ(server.Count("request DESCRIBE"), 2u);
  EXPECT_EQ(server.Count("connect "), 2u);
  EXPECT_EQ(host_.CountLogged(line), 2u);
  EXPECT_EQ(server.Count("session-open"), 0u);
  EXPECT_EQ(VideoFrames(), 0u);
}

// ---- The camera goes away and comes back ---------------------------------------

// Without a restart of the plug-in: LostVideo when the stream ends (UDP: the
// media channel's receive timeout, driven through the clock; TCP: the camera
// closes the connection), then, once the camera is back and the reconnect
// pace has passed, the stream resumes and decodes as before.
class ServerRestart : public TransportTest {};

TEST_P(ServerRestart, LostVideoThenStreamingResumes) {
  const Slot slot{Tcp() ? 22 : 21};
  RtspServer server(slot.Address(), ServerArgs(slot));
  ASSERT_RTSP_SERVER_STARTS(server);
  UsePorts(slot);
  DeviceSetup setup = H264Device(slot, Tcp());
  setup.holdFd = HoldFd();
  StartLoop();
  AddDevice(1, setup);
  ASSERT_TRUE(WaitUntil([&] { return VideoFrames() >= 15; }, 20000)) << ::testing::PrintToString(host_.Logs());
  ASSERT_EQ(ConnectedReports(), std::vector<bool>({true}));

  Clock::Freeze(Clock::NowMs());
  server.Stop();
  if (!Tcp()) Clock::Advance(11 * 1000);  // past the 10-second receive timeout
  ASSERT_TRUE(WaitUntil([&] { return ConnectedReports().size() == 2; }, 10000))
      << ::testing::PrintToString(host_.Logs());
  EXPECT_EQ(ConnectedReports(), std::vector<bool>({true, false}));

  // The second run is recorded on its own, to be compared with the second
  // run of the encoder.
  const std::string delivered = dir_.File("after.h264");
  ASSERT_TRUE(host_.Record(kRecordVideo, kVideoSource, delivered));
  ASSERT_RTSP_SERVER_STARTS(server);
  Clock::Advance(301 * 1000);
  EXPECT_TRUE(WaitUntil([&] { return host_.Frames(kRecordVideo, kVideoSource).size() >= 30; }, 20000))
      << ::testing::PrintToString(host_.Logs());
  StopLoop();
  host_.StopRecording();
  server.Stop();
  EXPECT_EQ(ConnectedReports(), std::vector<bool>({true, false, true}));
  EXPECT_EQ(server.Count("connect "), 1u) << "one connection to the camera that came back";
  const std::vector<std::string> tees = server.TeeFiles("/h264", "video");
  ASSERT_EQ(tees.size(), 1u);
  EXPECT_TRUE(framehash::SamePictures(tees[0], delivered, "h264", 30));
  const std::vector<RecordedFrame> frames = host_.Frames(kRecordVideo, kVideoSource);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].frameType, 1);
}

INSTANTIATE_TEST_SUITE_P(Transports, ServerRestart, ::testing::Bool(), TransportName);

// ---- Closing the input ---------------------------------------------------------

// The host disables the device: the input closes, sends TEARDOWN (the
// server's session goes), reports the lost video and gives its port pairs
// back, sockets and all.
class InputClose : public TransportTest {};

TEST_P(InputClose, SendsTeardownAndReleasesThePortPairs) {
  const Slot slot{Tcp() ? 24 : 23};
  RtspServer server(slot.Address(), ServerArgs(slot));
  ASSERT_RTSP_SERVER_STARTS(server);
  UsePorts(slot);
  DeviceSetup setup = H264AudioDevice(slot, Tcp());
  StartLoop();
  AddDevice(1, setup);
  ASSERT_TRUE(WaitUntil([&] { return VideoFrames() >= 10; }, 20000)) << ::testing::PrintToString(host_.Logs());
  EXPECT_EQ(server.Sessions(), 1);
  // Over UDP the video and the audio pair are bound (the first two pairs of
  // the range); over TCP nothing is.
  const uint16_t first = slot.FirstPort();
  for (uint16_t port : {first, uint16_t(first + 1), uint16_t(first + 2), uint16_t(first + 3)})
    EXPECT_EQ(PortFree(port), Tcp()) << port;

  SetDeviceEnabled(1, false);
  EXPECT_TRUE(server.WaitFor("request TEARDOWN", 1, 5000));
  EXPECT_TRUE(server.WaitForSessions([](int n) { return n == 0; }, 5000)) << server.Sessions();
  EXPECT_TRUE(WaitUntil([&] { return ConnectedReports().size() == 2; }, 5000));
  StopLoop();
  EXPECT_TRUE(host_.Logged(slot.Address() + " Sent RTSP TEARDOWN"));
  EXPECT_EQ(ConnectedReports(), std::vector<bool>({true, false}));
  EXPECT_EQ(PortPairAllocator::Instance().PairsHeldBy(1, 0), 0u);
  EXPECT_EQ(PortPairAllocator::Instance().FreePorts(), static_cast<uint64_t>(2 * Slot::kPairs));
  for (uint16_t port : {first, uint16_t(first + 1), uint16_t(first + 2), uint16_t(first + 3)})
    EXPECT_TRUE(PortFree(port)) << port;
  EXPECT_EQ(server.Count("session-close"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, InputClose, ::testing::Bool(), TransportName);

// ---- Receiver reports keep a UDP session ---------------------------------------

// A server whose sessions time out after 10 s (its pool's cleanup runs every
// second) keeps the session of a UDP client that sends receiver reports from
// the RTCP port it declared, for three timeouts and more; the same server
// drops a client that sends none (GStreamer's own, with its keep-alive
// requests off too: the plug-in's keep-alives would hold the session), which
// shows the timeout is real. Real seconds of the server's clock: about 35.
TEST_F(StreamEnv, SlowReceiverReportsKeepUdpSessionPastThreeTimeouts) {
  const Slot slot{25}, control{26};
  const std::vector<std::string> timeout = {"--session-timeout", "10", "--cleanup-interval", "1"};
  RtspServer server(slot.Address(), ServerArgs(slot, timeout));
  RtspServer silent(control.Address(), ServerArgs(control, timeout));
  ASSERT_RTSP_SERVER_STARTS(server);
  ASSERT_RTSP_SERVER_STARTS(silent);
  UsePorts(slot);
  StartLoop();
  GstClient quiet(silent.Url("/h264"), "44510-44519", false, false);
  ASSERT_TRUE(quiet.Start());
  AddDevice(1, H264Device(slot, false));
  ASSERT_TRUE(server.WaitForSessions([](int n) { return n == 1; }, 10000));
  ASSERT_TRUE(silent.WaitForSessions([](int n) { return n == 1; }, 10000));
  const auto start = std::chrono::steady_clock::now();

  // The client without reports is dropped after the timeout.
  EXPECT_TRUE(silent.WaitFor("session-close", 1, 25000)) << "the server never expires sessions";
  const auto playing = [&] { return std::chrono::steady_clock::now() - start; };
  std::this_thread::sleep_until(start + std::chrono::seconds(32));
  const size_t before = VideoFrames();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const size_t after = VideoFrames();
  // Before the module closes, which tears the session down.
  const size_t closes = server.Count("session-close");
  const int open = server.Sessions();
  StopLoop();
  quiet.Stop();
  EXPECT_GE(playing(), std::chrono::seconds(33));
  EXPECT_EQ(closes, 0u);
  EXPECT_EQ(server.Count("session-open"), 1u);
  EXPECT_EQ(open, 1);
  EXPECT_TRUE(server.WaitFor("request TEARDOWN", 1, 5000)) << "no TEARDOWN as the module closed";
  EXPECT_GE(after - before, 45u) << "frames still flow after three timeouts";
  EXPECT_EQ(ConnectedReports().front(), true);
}

}  // namespace
}  // namespace e2e
