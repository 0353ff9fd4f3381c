// The manager's document handling (ipManager's methods, declared in
// manager.h, defined in manager_documents.cc): the module announcement, the
// device list (BuildDeviceList, also the settings file's content), its
// publishing, and the configuration and command documents the host sends.
// This header holds what those share: the envelope every sent document
// starts with and the attribute readers that decide what counts as a present
// value.
#pragma once

#include <cstdint>

class TiXmlDocument;
class TiXmlElement;

// Version text of the module announcement.
extern const char kModuleVersion[];
// MaxDevices of the published device list.
constexpr int kPublishedMaxDevices = 255;

// Adds the declaration (version, encoding and standalone all empty, so it
// prints as "<?xml ?>") and the root element Nexo; returns the root.
TiXmlElement* StartHostDocument(TiXmlDocument& document);

// An integer attribute through TinyXML's integer query. Missing or not a
// number: false, and *value is left alone.
bool ReadIntAttribute(const TiXmlElement* element, const char* name, int* value);
// An unsigned decimal ID attribute, read through a text stream.
bool ReadIdAttribute(const TiXmlElement* element, const char* name, uint32_t* value);
// True when the element carries an ID attribute equal to id.
bool HasId(const TiXmlElement* element, uint32_t id);
