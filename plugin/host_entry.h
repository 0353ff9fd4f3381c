// What the seven exported functions do, kept in the core library so that the
// tests reach the same code the module runs. exports.cc only forwards here.
#pragma once

#include <cstdint>

class ipManager;

// Saves the host callback (offset 16 of hostInfo), fills the load record and
// creates the manager.
int PluginLoad(void* hostInfo, void* loadInfo);
// Destroys the manager (and every device); Read must have returned.
int PluginUnload();
// Start-up on the calling host thread.
int PluginOpen();
// Asks the loop to stop; does not wait for it.
int PluginClose();
// Runs the I/O loop on the calling thread until Close.
int PluginRead();
// Takes a host buffer for a device or as a command document.
int PluginWrite(void* record, void* result);
// Takes a host buffer holding a configuration document (command 2 only).
int PluginIoctl(void* record, void* result);

// The manager between Load and Unload, else null.
ipManager* LoadedManager();

// Bits 16-23 of a target name the plug-in; bits 8-15 a device, 0 the plug-in.
// True when Write takes a buffer for this target (the manager aside).
bool WriteTargetAccepted(uint64_t target);
