// Status and event reports to the host: one small document per event, sent as
// a kind-4 record at once.
#pragma once

#include <cstdint>

class TiXmlElement;

void ReportMotion(uint32_t deviceNumber, uint32_t inputIndex, bool motion, int32_t seconds,
                  uint32_t milliseconds);
void ReportChannelConnected(uint32_t deviceNumber, uint32_t inputIndex, bool connected, int32_t seconds,
                            uint32_t milliseconds);
void ReportTriggerInput(uint32_t deviceNumber, uint32_t triggerIndex, bool alarm, int32_t seconds,
                        uint32_t milliseconds);
void ReportOutput(uint32_t deviceNumber, uint32_t outputIndex, bool alarm, int32_t seconds,
                  uint32_t milliseconds);
// Wraps a copy of `deviceElement` in the report envelope and sends it.
void SendReport(const TiXmlElement& deviceElement);
