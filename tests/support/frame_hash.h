// Proof by pictures: FFmpeg decodes a file of delivered frames and the
// encoder's own output, and the picture hashes (framemd5) are compared in
// order. A wrongly cut frame can decode without any error; it cannot give the
// encoder's pictures.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace framehash {

// FFmpeg's hash of every picture decoded from file (input format "h264",
// "m4v", "mjpeg"), in output order, with no frame dropped or repeated. The
// decoder's messages go to *errors. False when FFmpeg did not run to the end.
bool HashPictures(const std::string& file, const std::string& format, std::vector<std::string>* hashes,
                  std::string* errors);

// For every picture FFmpeg decodes from file, in output order, whether the
// decoder found it a key frame. False when ffprobe did not run to the end.
bool KeyFrameFlags(const std::string& file, const std::string& format, std::vector<bool>* keys,
                   std::string* errors);

// Where delivered appears as one unbroken run inside encoder: the index in
// encoder of its first picture, or -1. An encoder output may show a picture
// twice in a row (a live medium restarts when it is first played), so every
// position of the first picture is tried, from index `from` on. A test
// picture that moves in a loop repeats the encoder's pictures too, so a run
// may be found at more than one place.
long FindRun(const std::vector<std::string>& encoder, const std::vector<std::string>& delivered, size_t from = 0);

// The whole proof: the delivered file decodes without a decoder message to
// at least minPictures pictures, and they are the encoder's pictures in
// order, from wherever the delivery began (a late joiner starts at a later
// key frame).
::testing::AssertionResult SamePictures(const std::string& encoderFile, const std::string& deliveredFile,
                                        const std::string& format, size_t minPictures);

}  // namespace framehash
