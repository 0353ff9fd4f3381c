// The client end of one RTSP 1.0 control connection (RFC 2326) for one video
// input: OPTIONS, DESCRIBE, SETUP of the video and the audio track, PLAY;
// then the media either interleaved on this connection (RFC 2326 section
// 10.12) or on the media channels' own UDP sockets; TEARDOWN when it closes.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "net/base_socket.h"
#include "net/digest_auth.h"
#include "stream/byte_reader.h"
#include "stream/depacketizer.h"
#include "stream/frame_pacer.h"
#include "stream/media_channel.h"
#include "stream/media_types.h"
#include "stream/rtsp_message.h"
#include "stream/sdp.h"
#include "stream/stream_health.h"

class CRTSPResponse;

enum class RTSPState : int32_t {
  Options = 0,
  Describe = 1,
  SetupVideo = 2,
  SetupAudio = 3,
  Play = 4,
  Playing = 5,
  Teardown = 6,
};

// What a video input hands to its session when it opens it.
struct RTSPConnectionInfo {
  // AnyVideo: the first video codec the SDP offers; a value that is not a
  // video codec: no video track. The same for audio with AnyAudio.
  CodecType videoCodec = CodecType::Unknown;
  CodecType audioCodec = CodecType::Unknown;
  std::string streamPath;  // path of the RTSP URL
  bool useTCP = true;      // ask for interleaved RTP; each SETUP reply decides
  // Byte order of the interleaved length: 0 network order, 1 low byte first.
  uint32_t channelOrder = 0;
  bool useRTCP = true;
  uint32_t deviceId = 0;  // the keys the input's UDP port pairs are held under
  uint32_t inputId = 0;
};

class RTSPSocket : public BaseSocket {
 public:
  // One buffer for requests, replies and interleaved media.
  static constexpr uint64_t kBufferSize = 1048576;
  // Frame buffer each media channel's depacketizer starts with.
  static constexpr uint64_t kFrameBufferSize = 4194303;
  // A request whose reply could not be used goes out at most this often on
  // one connection; then the connection closes and the owner's reconnect
  // pace decides when to try again.
  static constexpr int kMaxRequestAttempts = 3;
  // Local port pairs tried for one channel when the ones handed out are
  // bound by another program (EADDRINUSE).
  static constexpr int kPortPairAttempts = 4;
  // Interleaved channels asked for over TCP: RTP and RTCP of each track.
  static constexpr uint16_t kVideoInterleavedChannel = 0;
  static constexpr uint16_t kAudioInterleavedChannel = 2;
  // User-Agent of every request.
  static const char* const kUserAgent;
  // Session timeout a server applies when its Session header names none
  // (RFC 2326 section 12.37), and the longest one taken as given.
  static constexpr int32_t kDefaultSessionTimeout = 60;
  static constexpr int32_t kMaxSessionTimeout = 86400;
  // While playing, a keep-alive request goes out at this fraction (one half)
  // of the session timeout, at least once a second: a server that ignores
  // receiver reports would otherwise end the session.
  static constexpr int32_t kKeepAliveFractionNumerator = 1;
  static constexpr int32_t kKeepAliveFractionDenominator = 2;

  // A UDP path that does not carry the stream (a firewall, a NAT) makes the
  // session start again at once, interleaved on the connection: when no RTP
  // datagram arrives this long after PLAY...
  static constexpr int64_t kUdpFirstPacketSeconds = 5;
  // ...or when datagrams keep arriving (the last one within
  // kUdpFirstPacketSeconds) but no frame is completed from them for this
  // long: several key-frame intervals of a camera. Shorter than the RTP
  // receiver's frame timeout, which would otherwise close first.
  static constexpr int64_t kUdpFramelessSeconds = 10;
  // Sessions opened within this long of such a switch use TCP whatever their
  // connection information asks; the first one after it tries UDP again.
  static constexpr int64_t kUdpRetrySeconds = 3600;

  // A TEARDOWN goes out on the open connection as the session ends; its
  // reply is awaited at most this long, so that closing does not reset the
  // connection before the camera has read it.
  static constexpr int64_t kTeardownReplyMs = 100;
  // Silence after which a closing session's TEARDOWN goes out unanswered.
  static constexpr int32_t kTeardownQuietSeconds = 2;
  // When the module closes, every open session is torn down at once and the
  // replies awaited together at most this long in all.
  static constexpr int64_t kShutdownTeardownMs = 500;

  // A steady video stream played interleaved on the connection keeps the
  // connection out of the loop's wait until its next frame is due whole
  // (FramePacer, from the kernel's receive times of the reads that ended
  // past frames), and asks the wait to end then: one wake-up reads the
  // frame in one recv. Only between frames, with nothing held, no request
  // on its way or reply awaited, no audio track on the connection, and
  // while the kernel's receive buffer holds twice the largest recent frame
  // (a frame that did not fit would stall the camera's sending).
  static constexpr int64_t kLongestPacedWaitNs = 250000000;
  // The tests' frozen clock moves only when a test moves it: a time planned
  // on it may never come, and a connection waiting for it would miss its
  // camera going away. So, as over UDP, there is no pacing on it, unless a
  // test that moves the clock itself asks for it.
  static bool pacesOnFrozenClock;
  // A frame that comes later than predicted is read in two parts: the
  // paced wake-up takes what has come and the rest wakes the loop as any
  // bytes do. That is one wake-up more, while a connection in every wait
  // wakes two or three times a frame: so a miss costs the pacer's score
  // only one, and pacing goes on while fewer than half the frames miss.
  static constexpr int kInterleavedMissCost = 1;
  // Steady-clock time until which the connection waits outside the loop's
  // sets; 0 while it is in every wait.
  int64_t PacedWakeNs() const { return pacedWakeNs_; }

  RTSPSocket(const std::string& host, uint16_t port, const std::string& user, const std::string& password);
  // Resets and releases everything; no TEARDOWN is sent.
  ~RTSPSocket() override;

  int FillSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) override;
  bool HandleSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) override;
  void Reset() override;
  // The next request, or an interleaved RTCP report while playing.
  bool FillSendBuffer(uint8_t* buffer, uint64_t bufferSize, uint64_t& pendingSend) override;
  // One read; playing over TCP, a second one when the first ended inside a
  // frame.
  bool Receive() override;
  // Reply handling, or interleaved media while playing.
  bool ProcessReceived(uint8_t* buffer, uint64_t& bufferPos, int64_t nowMs) override;
  // TEARDOWN when a session is known, then the channels and port pairs go.
  void OnClose() override;

  // The connection is up and, playing over UDP, its channels are open. A
  // channel found closed closes the session (and the answer is false).
  bool IsConnected() override;
  // Connects and starts from OPTIONS with info; null only logs.
  virtual void OpenSession(const RTSPConnectionInfo* info);
  // Each completed frame of the video or audio channel.
  virtual void OnVideoFrame(const FrameDescriptor& /*frame*/) {}
  virtual void OnAudioFrame(const FrameDescriptor& /*frame*/) {}
  // The DESCRIBE reply was accepted; false ends the connection.
  virtual bool OnSessionDescription(const SDPSession& /*session*/) { return true; }

  // The Transport header asked for in the SETUP of a channel.
  std::string TransportText(const MediaChannel& channel, bool video) const;
  // Pairs this session holds in the allocator.
  bool HoldsPortPairs() const { return pairsHeld_; }
  // Sends TEARDOWN at once when a session is known and the connection is
  // open; the session is then forgotten. Whether it went out.
  bool SendTeardown();
  // Waits for the reply to the TEARDOWN sent, the connection's end, or
  // deadlineNs (Clock::SteadyNs), whichever comes first; the connection
  // stays open.
  void AwaitTeardownReply(int64_t deadlineNs);
  // The same, drawing on a count of 10 ms slices shared by several waits.
  void AwaitTeardownReply(int64_t deadlineNs, int64_t* slices);
  // Every session's TEARDOWN sent, then the replies awaited for at most
  // boundMs in all. For sessions that end without their socket closing
  // first: the module closing, a device removed.
  static void TeardownAll(const std::vector<RTSPSocket*>& sessions, int64_t boundMs);

  // The keep-alive while playing: GET_PARAMETER when the OPTIONS reply
  // offers it, else OPTIONS; sent every KeepAliveInterval seconds.
  RTSPRequestKind KeepAliveKind() const { return keepAliveKind_; }
  int32_t SessionTimeout() const { return sessionTimeout_; }
  int32_t KeepAliveInterval() const;
  // The UDP path failed: sessions asking for UDP are played over TCP until
  // UdpRetryAt (Unix seconds of the clock seam).
  bool UdpFallbackActive() const { return udpRetryAt_ != 0; }
  time_t UdpRetryAt() const { return udpRetryAt_; }
  // The camera refused interleaved TCP and played over UDP: sessions ask
  // for UDP, and a failing UDP path does not fall back to TCP, until
  // TcpRetryAt (Unix seconds of the clock seam).
  bool TcpRefusedActive() const { return tcpRetryAt_ != 0; }
  time_t TcpRetryAt() const { return tcpRetryAt_; }

  // The health of the video or audio track over every session of this
  // socket, logged every kHealthIntervalMs while it plays and when a session
  // of it ends.
  const StreamHealth& Health(bool video) const { return health_[video ? 0 : 1]; }
  // Sessions started again after the first.
  uint64_t Reconnects() const { return sessionsStarted_ > 0 ? sessionsStarted_ - 1 : 0; }
  // The cause of the last failure of any session, "none" before one.
  const char* LastErrorText() const { return lastError_.Text(); }
  // The host address a track's frames go to, which names it in the health
  // line; 0 for a session that hands frames to no host.
  virtual HostAddress HealthAddress(bool /*video*/) const { return 0; }

  // The device's login memory, shared with its HTTP side (null: the
  // session's own). A camera that asked for Digest gets no Basic.
  void SetLoginMemory(LoginMemory* memory) { login_.SetMemory(memory); }
  const LoginClient& Login() const { return login_; }

  std::unique_ptr<MediaChannel> videoChannel;
  std::unique_ptr<MediaChannel> audioChannel;
  RTSPState state = RTSPState::Options;
  RTSPConnectionInfo info;
  SDPSession session;
  uint32_t cseq = 1;
  std::string sessionId;
  bool rtcpDueVideo = false;
  bool rtcpDueAudio = false;

 protected:
  // Called from OnVideoFrame or OnAudioFrame: the frame did not reach the
  // host (it counts as dropped, not delivered).
  void FrameNotDelivered() { frameRefused_ = true; }
  // The health lines of the tracks of the last session that played.
  void LogHealth(bool atClose);

 private:
  // The health lines of the tracks played, once the interval is over.
  void ReportHealthIfDue();
  bool BuildRequest(uint8_t* buffer, uint64_t bufferSize, uint64_t& pendingSend);
  // Puts the request's Authorization in place; false (logged) when the
  // login cannot be sent.
  bool AuthorizeRequest(CRTSPRequest& request);
  // A 401: true when the same request goes again with the camera's
  // challenge; asked names the schemes the camera asked for.
  bool RetryLogin(const CRTSPResponse& reply, std::string* asked);
  bool BuildRtcpFrame(uint8_t* buffer, uint64_t bufferSize, uint64_t& pendingSend);
  bool HandleReply(uint8_t* buffer, uint64_t& bufferPos);
  // Hands one interleaved frame to its channel; false when the channel
  // refused it or a frame hook closed the session.
  bool DispatchInterleaved(uint8_t channelNumber, ByteView payload, int64_t nowMs);
  // One interleaved frame (RFC 2326 section 10.12) at the reader, read past
  // when it is whole; nothing read otherwise.
  enum class FrameRead { kFrame, kNeedMore, kNotAFrame };
  FrameRead ReadInterleavedFrame(ByteReader& reader, uint8_t* channelNumber, ByteView* payload) const;
  // Takes the complete interleaved frames in front of a reply.
  bool TakeInterleavedBeforeReply(uint8_t* held, uint64_t& heldLength, int64_t nowMs);
  bool HandleInterleaved(uint8_t* buffer, uint64_t& bufferPos, int64_t nowMs);
  bool HandleDescribeReply(const CRTSPResponse& reply);
  bool HandleSetupReply(const CRTSPResponse& reply, MediaChannel& channel, bool video);
  // A channel for the codec asked for, or none; false when it cannot be had.
  bool CreateChannel(CodecType wanted, bool video);
  // A pair of the allocator that this process can bind, held bound by
  // reservation; busy pairs are skipped, kPortPairAttempts at most.
  bool AllocateBoundPair(bool video, uint16_t* rtpPort, PortReservation* reservation);
  // A reply that could not be used: the same request again, unless it has
  // gone out kMaxRequestAttempts times on this connection.
  bool RepeatRequest(const char* method, uint64_t& heldLength);
  // The request of the current state goes out next, the reply held dropped.
  bool SendNow(uint64_t& heldLength);
  // The completed frames of a channel to its hook, each given back.
  void HandOut(MediaChannel& channel, FrameDescriptor& frame, bool video);
  void DropChannels(bool close);
  void ReleasePortPairs();
  uint16_t ReadLength(const uint8_t* bytes) const;
  // The reply held is gone: the next one is looked for from its start.
  void ForgetReply();
  void NoteIncompleteReply();

  // Pacing of interleaved media (rtsp_interleaved_pacing.cc). Counts an
  // interleaved frame's bytes and, for a video RTP packet with the marker,
  // tells the pacer when its frame ended.
  void CountInterleaved(uint8_t channelNumber, ByteView payload);
  // After the bytes held were taken up: when the next frame is due, or none.
  void PlanInterleavedWake(uint64_t heldLength);
  // FillSets' part: the descriptor entered is taken out of the read set
  // while the next frame is not due.
  void PaceInterleaved(FdSet* readSet, int entered);
  // HandleSets' part: a connection left out of the wait whose time has come
  // is read in this pass, as if the wait had found it readable.
  void ReadIfPacedWakeDue(FdSet* readSet);
  void ResetInterleavedPacing();
  // The steady-clock time the bytes of the last read arrived (of the first
  // read, during the second of a pass).
  int64_t ReadArrivalNs() const;

  // Keep-alive requests while playing, and their replies between the media.
  enum class ReplyTake { Taken, NeedMore, NotReply, Invalid };
  void LearnKeepAliveKind(const CRTSPResponse& optionsReply);
  void ReadSessionTimeout(const std::string& sessionHeader);
  void StartKeepAlive();
  void StopKeepAlive();
  // Marks a keep-alive for sending once it is due and the buffer is free.
  void ScheduleKeepAlive();
  // A keep-alive waits to be sent or for its reply.
  bool KeepAliveInFlight() const { return keepAliveWanted_ || keepAliveCseq_ != 0; }
  bool BuildKeepAlive(uint8_t* buffer, uint64_t bufferSize, uint64_t& pendingSend);
  // A reply at the start of bytes: taken (used set to its length), still
  // arriving, no reply at all, or unreadable (logged).
  ReplyTake TakeKeepAliveReply(const uint8_t* bytes, uint64_t length, uint64_t* used);
  void OnKeepAliveReply(const CRTSPResponse& reply);
  // Playing over UDP: what the control connection brings while a keep-alive
  // is in flight.
  bool HandleControlBytes(uint8_t* buffer, uint64_t& bufferPos, int64_t nowMs);

  // The UDP path while playing over it: watched from PLAY on, and the
  // switch to TCP when it fails (true: the session was closed).
  void StartUdpWatch();
  MediaChannel* WatchedChannel() const { return videoChannel ? videoChannel.get() : audioChannel.get(); }
  void CountDatagrams(int64_t nowMs);
  bool CheckUdpPath();
  // The connection information of a session opened while the fallback holds.
  void ApplyUdpFallback();

  // A SETUP refused for its lower transport (RFC 2326 section 11.4.14, 461
  // Unsupported Transport, or a reply naming a transport the channel cannot
  // take): the other one is asked for at once, on this connection while no
  // session exists, else on the next. Both refused: one warning, closed.
  bool SwitchTransport(const std::string& refusal, uint64_t& heldLength);
  // What the session opened with after a refusal, and what a played session
  // keeps of it for the camera.
  void ApplyTransportRefusals();
  void KeepPlayedTransport();
  bool TcpRefusedNow();

  int attempts_ = 0;  // sends of the current request on this connection
  uint64_t closes_ = 0;  // OnClose calls, to see a close from inside a hook
  uint64_t headScanned_ = 0;  // bytes of the reply held already searched for its head's end
  bool headFound_ = false;    // the reply held has its whole head
  bool incompleteLogged_ = false;  // the reply held has had its "not complete" line
  bool pairsHeld_ = false;
  uint32_t pairDeviceId_ = 0;  // the keys the held pairs were taken under
  uint32_t pairInputId_ = 0;
  RTSPRequestKind keepAliveKind_ = RTSPRequestKind::Options;
  int32_t sessionTimeout_ = kDefaultSessionTimeout;
  time_t nextKeepAlive_ = 0;
  bool keepAliveWanted_ = false;  // the next send is a keep-alive
  uint32_t keepAliveCseq_ = 0;    // CSeq of the keep-alive awaiting its reply; 0: none
  bool udpWatched_ = false;       // playing over UDP, the path not yet proven or given up
  int64_t udpPlayMs_ = 0;         // when PLAY was answered
  int64_t lastFrameMs_ = 0;       // the watched channel's last frame handed on, else PLAY
  int64_t lastDatagramMs_ = 0;    // the watched channel's last RTP datagram counted
  uint64_t datagramsCounted_ = 0;  // the channel's datagram count at the last look
  uint64_t datagramsSinceFrame_ = 0;
  bool datagramSeen_ = false;
  // Kept across sessions (not by Reset): 0, or when UDP is due again.
  time_t udpRetryAt_ = 0;
  // Kept across sessions: 0, or when a session may ask for TCP again.
  time_t tcpRetryAt_ = 0;
  // The transports refused in the current attempt (bit 0 UDP, bit 1 TCP),
  // what each refusal was, and a switch left to the next connection.
  unsigned refused_ = 0;
  std::string refusals_[2];
  bool switchPending_ = false;
  bool switchToTcp_ = false;
  bool transportMismatch_ = false;  // the last SETUP reply named a transport the channel cannot take
  uint32_t teardownCseq_ = 0;       // CSeq of the TEARDOWN whose reply is awaited; 0: none

  // Interleaved pacing.
  FramePacer pacer_{0, kInterleavedMissCost};
  int64_t pacedWakeNs_ = 0;
  bool pacedOut_ = false;          // left out of this pass's read set
  int64_t passFirstReceiveNs_ = 0;  // the kernel's time of the pass's first read, during its second
  bool videoFrameOpen_ = true;     // the last video RTP packet did not end its frame
  uint64_t frameBytes_ = 0;        // interleaved bytes since the last video frame ended
  uint64_t largestFrameBytes_ = 0;  // of the recent frames, forgotten slowly
  uint64_t receiveBufferBytes_ = 0;  // SO_RCVBUF as last looked up; 0: not known
  int receiveBufferLooks_ = 0;       // planned wakes until the next look

  // Stream health, kept across sessions (not by Reset). Index 0 video, 1 audio.
  StreamHealth health_[2];
  bool played_[2] = {false, false};  // the tracks of the last session that played
  uint64_t sessionsStarted_ = 0;
  int64_t nextHealthMs_ = 0;
  bool frameRefused_ = false;
  LastError lastError_{&host, &user, &password};
  LoginClient login_;
};
