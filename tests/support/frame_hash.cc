// FFmpeg picture hashes and their comparison.
#include "support/frame_hash.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace framehash {

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A file name for the shell, in single quotes.
std::string Quoted(const std::string& path) {
  // The shell takes everything between single quotes literally, so a quote in the name must close
  // the string, add an escaped quote and open it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

bool HashPictures(const std::string& file, const std::string& format, std::vector<std::string>* hashes,
                  std::string* errors) {
  hashes->clear();
  errors->clear();
  char errPath[] = "/tmp/corvane-framemd5-XXXXXX";
  // mkstemp replaces the Xs and creates the file, so parallel tests get different names. Only the
  // name is needed, as the shell's redirection opens the file itself; hence the descriptor is
  // closed at once.
  const int fd = mkstemp(errPath);
  if (fd < 0) {
    *errors = "mkstemp failed";
    return false;
  }
  close(fd);
  // Passthrough keeps FFmpeg from dropping or repeating pictures to even out the frame rate, which
  // would change the list of hashes. Messages go to a file because standard output carries the
  // hashes.
  const std::string command = "ffmpeg -nostdin -hide_banner -v error -f " + format + " -i " + Quoted(file) +
                              " -an -fps_mode passthrough -f framemd5 - 2>" + errPath;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    unlink(errPath);
    *errors = "popen failed";
    return false;
  }
  // Lines: "stream, dts, pts, duration, size, hash"; '#' lines are headers.
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    if (line[0] == '#') continue;
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The hash is the last field, so the text after the last comma is kept: "0, 0, 0, 1, 1382400,
    // 9f3a" gives "9f3a". Lines without a comma are skipped.
    const size_t comma = text.rfind(',');
    if (comma == std::string::npos) continue;
    size_t start = comma + 1;
    while (start < text.size() && text[start] == ' ') ++start;
    hashes->push_back(text.substr(start));
  }
  // pclose waits for the command to end, so the message file is complete when it is read on the
  // next line.
  const int status = pclose(pipe);
  *errors = ReadText(errPath);
  unlink(errPath);
  // Only the exit status decides the result. A run that printed decoder messages but ended with 0
  // returns true with *errors filled, and the caller must look at both.
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    *errors += "ffmpeg exit status " + std::to_string(status);
    return false;
  }
  return true;
}

bool KeyFrameFlags(const std::string& file, const std::string& format, std::vector<bool>* keys,
                   std::string* errors) {
  keys->clear();
  errors->clear();
  // ffprobe prints one line for each frame, starting with 1 for a key frame and 0 for others. Its
  // messages are thrown away, so *errors only ever tells of a failed start or exit status.
  const std::string command = "ffprobe -hide_banner -v error -f " + format + " -i " + Quoted(file) +
                              " -select_streams v:0 -show_entries frame=key_frame -of csv=p=0 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *errors = "popen failed";
    return false;
  }
  char line[64];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    // Only the first character is read, so anything after the flag is ignored and a line starting
    // otherwise adds no entry.
    if (line[0] == '0' || line[0] == '1') keys->push_back(line[0] == '1');
  }
  const int status = pclose(pipe);
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    *errors = "ffprobe exit status " + std::to_string(status);
    return false;
  }
  return true;
}

long FindRun(const std::vector<std::string>& encoder, const std::vector<std::string>& delivered, size_t from) {
  // An empty delivery would match at every position, so it is refused here and cannot pass as a
  // proof.
  if (delivered.empty() || delivered.size() > encoder.size()) return -1;
  // With encoder A A B C and delivered A B, start 0 fails at the second picture and start 1
  // matches, so 1 is returned. The bound is a sum because subtracting unsigned sizes could wrap; a
  // `from` past the end simply finds nothing.
  for (size_t start = from; start + delivered.size() <= encoder.size(); ++start) {
    size_t i = 0;
    while (i < delivered.size() && encoder[start + i] == delivered[i]) ++i;
    if (i == delivered.size()) return static_cast<long>(start);
  }
  return -1;
}

::testing::AssertionResult SamePictures(const std::string& encoderFile, const std::string& deliveredFile,
                                        const std::string& format, size_t minPictures) {
  std::vector<std::string> encoder, delivered;
  std::string encoderErrors, deliveredErrors;
  if (!HashPictures(encoderFile, format, &encoder, &encoderErrors))
    return ::testing::AssertionFailure() << "decoding the encoder's output " << encoderFile
                                         << " failed: " << encoderErrors;
  if (!HashPictures(deliveredFile, format, &delivered, &deliveredErrors))
    return ::testing::AssertionFailure() << "decoding the delivered frames " << deliveredFile
                                         << " failed: " << deliveredErrors;
  // Messages about the encoder's own file are tolerated as long as FFmpeg exits with 0; only the
  // delivered file must decode without any.
  if (!deliveredErrors.empty())
    return ::testing::AssertionFailure() << "the decoder complained about the delivered frames: "
                                         << deliveredErrors;
  if (delivered.size() < minPictures)
    return ::testing::AssertionFailure() << delivered.size() << " pictures delivered, expected at least "
                                         << minPictures << " (encoder: " << encoder.size() << ")";
  const long at = FindRun(encoder, delivered);
  if (at < 0) {
    // Say how far the delivery matched, for the one who reads the failure.
    size_t longest = 0;
    long where = -1;
    // This search serves the message alone. It finds the longest match that starts with the first
    // delivered picture: encoder A B C D and delivered B C X give 2 pictures from encoder picture
    // 1. Ties keep the earliest place, and -1 stays when the first picture is nowhere.
    for (size_t s = 0; s < encoder.size(); ++s) {
      size_t i = 0;
      while (i < delivered.size() && s + i < encoder.size() && encoder[s + i] == delivered[i]) ++i;
      if (i > longest) {
        longest = i;
        where = static_cast<long>(s);
      }
    }
    return ::testing::AssertionFailure() << "the " << delivered.size()
                                         << " delivered pictures are not a run of the encoder's " << encoder.size()
                                         << "; the longest match is " << longest << " pictures from encoder picture "
                                         << where;
  }
  return ::testing::AssertionSuccess() << delivered.size() << " pictures match from encoder picture " << at;
}

}  // namespace framehash
