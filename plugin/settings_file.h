// The settings file: the last published device list, kept so that the
// plug-in can start without waiting for the host. Saves go through a side
// file ("<name>.pending") that replaces the file only once it is complete and
// on disk, so a crash never leaves a truncated file behind.
#pragma once

#include <string>

class TiXmlDocument;

// Writes the document (four-space indentation) to fileName, created with mode
// 0600 since it holds camera passwords. On failure the old file stays, the
// document records TinyXML error id 2 with the reason as its description
// ("create error 13 - Permission denied", ...), and *errorText (when given)
// receives the same reason.
bool SaveSettings(TiXmlDocument& document, const std::string& fileName, std::string* errorText = nullptr);
// Reads the side file when it is complete (and makes it the file), else the
// file itself. True when a document was read. A file beyond the document
// limits (document_limits.h) is logged and not read, and stays as it is.
bool LoadSettings(TiXmlDocument& document, const std::string& fileName);

// The process-wide registry of file names being read or written: loads and
// saves of one name take turns.
void AcquireFileName(const std::string& fileName);
void ReleaseFileName(const std::string& fileName);

// The disk operations of a save whose timing or outcome a test needs to
// control: the fsync of the side file and of its folder, and the rename that
// makes the side file the file. The default calls fsync and rename.
class SettingsDisk {
 public:
  virtual ~SettingsDisk() = default;
  virtual int Sync(int fd);
  virtual int Rename(const std::string& from, const std::string& to);
};
// Installs the disk saves and loads go through; null restores the system's.
// The object must outlive every save that may use it.
void SetSettingsDisk(SettingsDisk* disk);
