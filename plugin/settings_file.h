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

// Test seam: called by SaveSettings between closing the side file and
// renaming it, so that a test can act as another process would in that gap.
// Null (the default) calls nothing.
typedef void (*BeforeRenameHook)(const std::string& pending, const std::string& fileName);
void SetBeforeRenameHook(BeforeRenameHook hook);
