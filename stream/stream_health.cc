// Stream health: the sequence accounting of RFC 3550 A.1 and A.3, the last
// failure's cause kept free of credentials, and the health log line.
#include "stream/stream_health.h"

#include <cinttypes>
#include <cstring>

#include "net/base64.h"

namespace {

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// scheme://user:password@host... loses its user information (RFC 3986
// section 3.2.1), whatever the scheme.
void DropUserInfo(std::string& text) {
  for (size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    const size_t start = at + 3;
    const size_t end = text.find_first_of("/ \t?#", start);
    const size_t authorityEnd = end == std::string::npos ? text.size() : end;
    const size_t atSign = text.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (atSign != std::string::npos && atSign >= start && atSign < authorityEnd) text.erase(start, atSign + 1 - start);
  }
}

}  // namespace

// ---- Sequence accounting --------------------------------------------------------

void SequenceAccounting::StartAt(uint16_t sequence) {
  started_ = true;
  maxSequence_ = sequence;
  badSequence_ = static_cast<uint16_t>(sequence + 1);
  cycles_ = kSequenceModulus;
  base_ = highest_ = cycles_ + sequence;
  received_ = 1;
  seen_[0] = seen_[1] = 0;
  Mark(highest_);
}

void SequenceAccounting::Fold() {
  foldedReceived_ += received_;
  foldedLost_ += RunLost();
  received_ = 0;
  started_ = false;
}

void SequenceAccounting::StartRun() {
  if (started_) Fold();
}

uint64_t SequenceAccounting::RunLost() const {
  if (!started_) return 0;
  const uint64_t expected = highest_ - base_ + 1;
  return expected > received_ ? expected - received_ : 0;
}

bool SequenceAccounting::Seen(uint64_t extended) const {
  const uint64_t bit = extended % kDuplicateWindow;
  return (seen_[bit / 64] >> (bit % 64) & 1) != 0;
}

void SequenceAccounting::Mark(uint64_t extended) {
  const uint64_t bit = extended % kDuplicateWindow;
  seen_[bit / 64] |= uint64_t{1} << (bit % 64);
}

void SequenceAccounting::MoveHighest(uint64_t extended) {
  if (extended - highest_ >= kDuplicateWindow) {
    seen_[0] = seen_[1] = 0;
  } else {
    for (uint64_t n = highest_ + 1; n <= extended; ++n) {
      const uint64_t bit = n % kDuplicateWindow;
      seen_[bit / 64] &= ~(uint64_t{1} << (bit % 64));
    }
  }
  highest_ = extended;
}

SequenceAccounting::Outcome SequenceAccounting::Count(uint16_t sequence) {
  if (!started_) {
    StartAt(sequence);
    return Outcome::kCounted;
  }
  const uint16_t delta = static_cast<uint16_t>(sequence - maxSequence_);
  uint64_t extended = 0;
  if (delta < kMaxDropout) {
    // In order, with a gap below the dropout limit: the gap is loss until
    // its packets come.
    if (delta == 0) {
      duplicates_ += 1;
      return Outcome::kDuplicate;
    }
    if (sequence < maxSequence_) cycles_ += kSequenceModulus;
    maxSequence_ = sequence;
    extended = cycles_ + sequence;
    MoveHighest(extended);
  } else if (delta <= kSequenceModulus - kMaxMisorder) {
    if (sequence != badSequence_) {
      badSequence_ = static_cast<uint16_t>(sequence + 1);
      return Outcome::kIgnored;
    }
    // Two in a row after a jump: the source started again without saying so
    // (RFC 3550 A.1), a run of its own.
    Fold();
    StartAt(sequence);
    return Outcome::kCounted;
  } else {
    // At most kMaxMisorder behind the highest; behind a wrap it belongs to
    // the cycle before.
    extended = (sequence > maxSequence_ ? cycles_ - kSequenceModulus : cycles_) + sequence;
    if (Seen(extended)) {
      duplicates_ += 1;
      return Outcome::kDuplicate;
    }
    // A packet from before the run's first one still belongs to the run.
    if (extended < base_) base_ = extended;
  }
  Mark(extended);
  received_ += 1;
  return Outcome::kCounted;
}

// ---- Last error -------------------------------------------------------------------

std::string ShortCause(const std::string& line, const std::string& host, const std::string& user,
                       const std::string& password) {
  std::string cause = line;
  if (!host.empty() && cause.compare(0, host.size(), host) == 0 && cause.size() > host.size() &&
      cause[host.size()] == ' ')
    cause.erase(0, host.size() + 1);
  DropUserInfo(cause);
  if (!password.empty()) {
    // The login as a Basic credential (RFC 7617) too, in case a line echoes
    // a request's header.
    ReplaceAll(cause, Base64Encode(user + ":" + password), "(hidden)");
    ReplaceAll(cause, password, "(hidden)");
  }
  for (char& c : cause) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20) c = ' ';
    if (byte >= 0x7F) c = '?';
  }
  if (cause.size() > LastError::kMaxLength) {
    cause.resize(LastError::kMaxLength - 3);
    cause += "...";
  }
  return cause;
}

LastError::LastError(const std::string* host, const std::string* user, const std::string* password)
    : host_(host), user_(user), password_(password) {}

void LastError::OnFailureLine(int, const char* text) {
  const std::string cause = ShortCause(text, *host_, *user_, *password_);
  if (cause.empty()) return;
  memcpy(text_, cause.data(), cause.size());
  text_[cause.size()] = '\0';
}

// ---- The line -------------------------------------------------------------------

void LogStreamHealth(const std::string& host, HostAddress address, bool video, const StreamHealth& health,
                     uint64_t reconnects, const char* lastError, bool atClose) {
  HostLog(kLogTrace,
          "%s stream 0x%06x %s health%s: packets %" PRIu64 " lost %" PRIu64 " duplicates %" PRIu64
          ", frames %" PRIu64 " dropped %" PRIu64 ", jitter %.1f ms, reconnects %" PRIu64 ", last error %s",
          host.c_str(), static_cast<unsigned>(address & 0xFFFFFFu), video ? "video" : "audio",
          atClose ? " at close" : "", health.sequence.Received(), health.sequence.Lost(),
          health.sequence.Duplicates(), health.framesDelivered, health.framesDropped, health.jitterMs, reconnects,
          lastError);
}
