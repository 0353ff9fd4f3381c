// The module's entry points: the seven C functions the host resolves by name.
// Everything else in the module stays hidden (see exports.map).
#include "plugin/host_entry.h"

#define CORVANE_EXPORT extern "C" __attribute__((visibility("default")))

CORVANE_EXPORT int Load(void* hostInfo, void* loadInfo) { return PluginLoad(hostInfo, loadInfo); }
CORVANE_EXPORT int Unload() { return PluginUnload(); }
CORVANE_EXPORT int Open() { return PluginOpen(); }
CORVANE_EXPORT int Close() { return PluginClose(); }
CORVANE_EXPORT int Read() { return PluginRead(); }
CORVANE_EXPORT int Write(void* record, void* result) { return PluginWrite(record, result); }
CORVANE_EXPORT int IOCTL(void* record, void* result) { return PluginIoctl(record, result); }
