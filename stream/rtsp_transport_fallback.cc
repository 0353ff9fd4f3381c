// Which lower transport an RTSP session plays over when one fails: the watch
// on a UDP path that does not carry the stream and the switch to interleaved
// TCP it makes, and a SETUP refused for its transport (RFC 2326 section
// 11.4.14, 461 Unsupported Transport) answered with the other one. Part of
// RTSPSocket; the session itself is in rtsp_socket.cc.
#include <string>

#include "plugin/host_interface.h"
#include "ptypes/clock.h"
#include "stream/rtsp_socket.h"

// The UDP path is judged before the receiver's own frame timeout closes it.
static_assert(RTSPSocket::kUdpFramelessSeconds < RTPSocket::kFrameTimeoutSeconds &&
                  RTSPSocket::kUdpFirstPacketSeconds < RTSPSocket::kUdpFramelessSeconds,
              "the UDP path must be judged before the frame timeout");

// ---- A UDP path that does not carry the stream ---------------------------------------

void RTSPSocket::StartUdpWatch() {
  MediaChannel* channel = WatchedChannel();
  udpWatched_ = !info.useTCP && channel != nullptr;
  if (!udpWatched_) return;
  udpPlayMs_ = lastFrameMs_ = lastDatagramMs_ = Clock::NowMs();
  datagramsCounted_ = channel->RtpDatagrams();
  datagramsSinceFrame_ = 0;
  datagramSeen_ = false;
}

void RTSPSocket::CountDatagrams(int64_t nowMs) {
  MediaChannel* channel = WatchedChannel();
  if (channel == nullptr) return;
  const uint64_t count = channel->RtpDatagrams();
  if (count == datagramsCounted_) return;
  datagramsSinceFrame_ += count - datagramsCounted_;
  datagramsCounted_ = count;
  lastDatagramMs_ = nowMs;
  datagramSeen_ = true;
}

bool RTSPSocket::CheckUdpPath() {
  if (!udpWatched_) return false;
  const int64_t now = Clock::NowMs();
  CountDatagrams(now);
  // A clock stepped back starts the watch again rather than waiting it out.
  if (now < udpPlayMs_ || now < lastFrameMs_ || now < lastDatagramMs_)
    udpPlayMs_ = lastFrameMs_ = lastDatagramMs_ = now;
  const int retry = static_cast<int>(kUdpRetrySeconds);
  // A camera that refused TCP gets no TCP session: the stream starts again
  // over UDP at the reconnect pace.
  const bool noDatagram = !datagramSeen_ && now - udpPlayMs_ >= kUdpFirstPacketSeconds * 1000;
  const bool noFrame = !noDatagram && datagramsSinceFrame_ > 0 && now - lastFrameMs_ >= kUdpFramelessSeconds * 1000 &&
                       now - lastDatagramMs_ < kUdpFirstPacketSeconds * 1000;
  // Checked every pass: the words are made only when they are said.
  if (!noDatagram && !noFrame) return false;
  const bool tcpRefused = TcpRefusedNow();
  const std::string then = tcpRefused ? "the camera refuses interleaved TCP, trying UDP again at the reconnect pace"
                                      : "restarting the stream interleaved over TCP; UDP again in " +
                                            std::to_string(retry) + " seconds";
  if (noDatagram) {
    HostLog(kLogWarning, "%s no RTP over UDP %d seconds after PLAY, %s", host.c_str(),
            static_cast<int>(kUdpFirstPacketSeconds), then.c_str());
  } else {
    HostLog(kLogWarning, "%s RTP over UDP arrives but no frame completed for %d seconds, %s", host.c_str(),
            static_cast<int>(kUdpFramelessSeconds), then.c_str());
  }
  udpWatched_ = false;
  if (tcpRefused) {
    Close();
    return true;
  }
  udpRetryAt_ = Clock::UnixSeconds() + static_cast<time_t>(kUdpRetrySeconds);
  Close();
  // The camera is reachable: the next session starts on the next pass, not
  // at the reconnect pace.
  lastOpenAttempt = 0;
  return true;
}

// ---- A lower transport the camera refuses ------------------------------------------

namespace {
constexpr unsigned kUdpBit = 1;
constexpr unsigned kTcpBit = 2;
}  // namespace

bool RTSPSocket::SwitchTransport(const std::string& refusal, uint64_t& heldLength) {
  const bool wasTcp = info.useTCP;
  const bool video = state == RTSPState::SetupVideo;
  const MediaChannel* channel = video ? videoChannel.get() : audioChannel.get();
  const std::string asked = channel != nullptr ? TransportText(*channel, video) : std::string();
  refused_ |= wasTcp ? kTcpBit : kUdpBit;
  refusals_[wasTcp ? 1 : 0] = (wasTcp ? "TCP (" : "UDP (") + asked + ") " + refusal;
  if (refused_ == (kUdpBit | kTcpBit)) {
    HostLog(kLogWarning, "%s RTSP SETUP refused over both transports: %s; %s", host.c_str(), refusals_[0].c_str(),
            refusals_[1].c_str());
    refused_ = 0;
    switchPending_ = false;
    return false;
  }
  HostLog(kLogNotice, "%s RTSP SETUP over %s %s, asking for %s", host.c_str(), wasTcp ? "TCP" : "UDP",
          refusal.c_str(), wasTcp ? "UDP" : "interleaved TCP");
  info.useTCP = !wasTcp;
  if (!sessionId.empty()) {
    // A session exists on the other transport: it is torn down as the
    // connection closes, and the next one, opened at once, asks anew.
    switchPending_ = true;
    switchToTcp_ = !wasTcp;
    lastOpenAttempt = 0;
    return false;
  }
  // No session yet: the tracks are set up again on this connection, with
  // channels made for the transport now asked for; a track the description
  // did not give (and was told of) is not looked for again.
  const bool hadVideo = videoChannel != nullptr;
  const bool hadAudio = audioChannel != nullptr;
  DropChannels(true);
  ReleasePortPairs();
  if (!CreateChannel(hadVideo ? info.videoCodec : CodecType::Unknown, true) ||
      !CreateChannel(hadAudio ? info.audioCodec : CodecType::Unknown, false))
    return false;
  state = videoChannel ? RTSPState::SetupVideo : RTSPState::SetupAudio;
  attempts_ = 0;
  return SendNow(heldLength);
}

void RTSPSocket::ApplyTransportRefusals() {
  if (switchPending_) {
    // The connection before this one was refused one transport.
    switchPending_ = false;
    info.useTCP = switchToTcp_;
    return;
  }
  refused_ = 0;
  if (TcpRefusedNow()) info.useTCP = false;
}

bool RTSPSocket::TcpRefusedNow() {
  if (tcpRetryAt_ == 0) return false;
  const time_t now = Clock::UnixSeconds();
  // A clock stepped back does not stretch the wait.
  if (tcpRetryAt_ - now > static_cast<time_t>(kUdpRetrySeconds)) tcpRetryAt_ = now + kUdpRetrySeconds;
  if (now < tcpRetryAt_) return true;
  tcpRetryAt_ = 0;
  return false;
}

void RTSPSocket::KeepPlayedTransport() {
  // What played is what the camera gets, as the UDP fallback keeps TCP.
  const time_t until = Clock::UnixSeconds() + static_cast<time_t>(kUdpRetrySeconds);
  if (info.useTCP && (refused_ & kUdpBit) != 0) {
    udpRetryAt_ = until;
    tcpRetryAt_ = 0;
  } else if (!info.useTCP && (refused_ & kTcpBit) != 0) {
    tcpRetryAt_ = until;
    udpRetryAt_ = 0;
  }
  refused_ = 0;
}

void RTSPSocket::ApplyUdpFallback() {
  if (udpRetryAt_ == 0) return;
  const time_t now = Clock::UnixSeconds();
  // A clock stepped back does not stretch the wait.
  if (udpRetryAt_ - now > static_cast<time_t>(kUdpRetrySeconds)) udpRetryAt_ = now + kUdpRetrySeconds;
  if (now >= udpRetryAt_) {
    udpRetryAt_ = 0;
    if (!info.useTCP) HostLog(kLogNotice, "%s trying RTP over UDP again", host.c_str());
    return;
  }
  info.useTCP = true;
}
