// Saving and loading the settings file through its side file.
#include "plugin/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tinyxml.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "plugin/document_limits.h"
#include "plugin/host_interface.h"

namespace {
std::mutex g_namesLock;
std::set<std::string> g_names;

const char kPendingSuffix[] = ".pending";

SettingsDisk g_systemDisk;
std::atomic<SettingsDisk*> g_disk{&g_systemDisk};

SettingsDisk& Disk() { return *g_disk.load(std::memory_order_acquire); }

std::string ErrnoText(const char* what, int error) {
  return std::string(what) + std::to_string(error) + " - " + strerror(error);
}

// Holds a file name in the registry for the lifetime of the object.
class NameHold {
 public:
  explicit NameHold(const std::string& name) : name_(name) { AcquireFileName(name_); }
  ~NameHold() { ReleaseFileName(name_); }
  NameHold(const NameHold&) = delete;
  NameHold& operator=(const NameHold&) = delete;

 private:
  const std::string& name_;
};

// A rename is durable only once the directory that holds the name is on disk.
void SyncDirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  Disk().Sync(fd);
  close(fd);
}

// TinyXML takes a file cut anywhere inside the declaration, or right after
// it, as a valid document without elements. Such a file is the remains of an
// interrupted write, never a saved list: only a document with its root
// element counts as read.
// Only a regular file is read: opening a FIFO would block start-up until
// something writes to it, and TinyXML would size its buffer for a directory
// from ftell (LONG_MAX). The bytes are checked against the document limits
// before the parser sees them; a file beyond them is left alone, unread.
bool LoadComplete(TiXmlDocument& document, const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  FILE* file = nullptr;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (file = fdopen(fd, "rb")) == nullptr) {
    close(fd);
    return false;
  }
  std::string text;
  DocumentCheck check = DocumentCheck::kFits;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxDocumentBytes) {
    check = DocumentCheck::kTooLong;
  } else {
    // Read to the end (the file may have grown since fstat), at most one
    // byte beyond the limit.
    char chunk[65536];
    size_t got;
    while (text.size() <= kMaxDocumentBytes && (got = fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
    if (ferror(file)) {
      fclose(file);
      return false;
    }
    check = CheckDocument(text.data(), text.size());
  }
  fclose(file);
  if (check != DocumentCheck::kFits) {
    HostLog(kLogError, "Settings file %s not read: %s", path.c_str(), DocumentCheckText(check).c_str());
    return false;
  }
  // What TinyXML's LoadFile does before parsing: every CR LF and lone CR
  // becomes LF.
  size_t out = 0;
  for (size_t in = 0; in < text.size(); ++in) {
    if (text[in] == '\r') {
      text[out++] = '\n';
      if (in + 1 < text.size() && text[in + 1] == '\n') ++in;
    } else {
      text[out++] = text[in];
    }
  }
  text.resize(out);
  document.SetValue(path);
  document.Parse(text.c_str());
  return !document.Error() && document.RootElement() != nullptr;
}

// TinyXML takes a document's error description only from its table of fixed
// texts ("Failed to open file" for id 2) and has no setter for it. An
// explicit instantiation may name a private member (access is not checked
// there), which gives a pointer to the description.
template <typename Tag, typename Tag::Type kMember>
struct MemberOf {
  friend typename Tag::Type Pointer(Tag) { return kMember; }
};
struct ErrorDescription {
  typedef TIXML_STRING TiXmlDocument::*Type;
  friend Type Pointer(ErrorDescription);
};
template struct MemberOf<ErrorDescription, &TiXmlDocument::errorDesc>;

void RecordFailure(TiXmlDocument& document, const std::string& text, std::string* errorText) {
  document.ClearError();
  document.SetError(TiXmlBase::TIXML_ERROR_OPENING_FILE, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
  document.*Pointer(ErrorDescription()) = text;
  if (errorText != nullptr) *errorText = text;
}
}  // namespace

void AcquireFileName(const std::string& fileName) {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(g_namesLock);
      if (g_names.insert(fileName).second) return;
    }
    std::this_thread::yield();
  }
}

void ReleaseFileName(const std::string& fileName) {
  std::lock_guard<std::mutex> guard(g_namesLock);
  g_names.erase(fileName);
}

int SettingsDisk::Sync(int fd) { return fsync(fd); }

int SettingsDisk::Rename(const std::string& from, const std::string& to) { return rename(from.c_str(), to.c_str()); }

void SetSettingsDisk(SettingsDisk* disk) {
  g_disk.store(disk != nullptr ? disk : &g_systemDisk, std::memory_order_release);
}

bool SaveSettings(TiXmlDocument& document, const std::string& fileName, std::string* errorText) {
  TiXmlPrinter printer;
  printer.SetIndent("    ");
  printer.SetLineBreak("\n");
  document.Accept(&printer);
  const size_t printed = printer.Size();

  NameHold hold(fileName);
  const std::string pending = fileName + kPendingSuffix;
  std::string error;
  // Never through a link planted in the side file's place: the write and the
  // fchmod would land on whatever it points to. The failure path removes it.
  int fd = open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  FILE* file = nullptr;
  if (fd >= 0) {
    // A side file left by an older save may carry a wider mode.
    if (fchmod(fd, 0600) != 0 || (file = fdopen(fd, "wb")) == nullptr) {
      error = ErrnoText("create error ", errno);
      close(fd);
    }
  } else {
    error = ErrnoText("create error ", errno);
  }

  if (file != nullptr) {
    size_t written = fwrite(printer.CStr(), 1, printed, file);
    if (ferror(file)) error = ErrnoText("write error ", errno);
    // Buffered bytes that cannot be written, or that do not reach the disk,
    // make the side file incomplete: never let it replace the file.
    if (fflush(file) != 0 && error.empty()) error = ErrnoText("write error ", errno);
    if (Disk().Sync(fileno(file)) != 0 && error.empty()) error = ErrnoText("fsync error ", errno);
    if (fclose(file) != 0 && error.empty()) error = ErrnoText("close error ", errno);
    if (written < printed && error.empty())
      error = "only wrote " + std::to_string(written) + " of " + std::to_string(printed) + " bytes";
  }

  if (!error.empty()) {
    unlink(pending.c_str());
    RecordFailure(document, error, errorText);
    return false;
  }
  // ENOENT: the side file is gone because another process's start-up (the
  // name registry guards this process only) already moved it into place.
  if (Disk().Rename(pending, fileName) != 0 && errno != ENOENT) {
    RecordFailure(document, ErrnoText("Failed to rename .xml.pending to .xml file ", errno), errorText);
    return false;
  }
  SyncDirectoryOf(fileName);
  return true;
}

bool LoadSettings(TiXmlDocument& document, const std::string& fileName) {
  NameHold hold(fileName);
  const std::string pending = fileName + kPendingSuffix;
  TiXmlDocument fromPending;
  if (LoadComplete(fromPending, pending)) {
    // An earlier save stopped after its side file was complete: it is the
    // newest state.
    document = fromPending;
    if (Disk().Rename(pending, fileName) == 0) SyncDirectoryOf(fileName);
    return true;
  }
  document.ClearError();
  return LoadComplete(document, fileName);
}
