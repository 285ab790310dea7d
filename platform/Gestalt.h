// Gestalt stand-in: the system version and the processor architecture from the host description.
#pragma once

#include <cstdint>

namespace kplatform {

constexpr uint32_t fourCC(const char (&s)[5])
{
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) | uint8_t(s[3]);
}

constexpr uint32_t gestaltSystemVersion = fourCC("sysv");      // BCD 0xMMmb, e.g. 0x1095 for 10.9.5
constexpr uint32_t gestaltSystemVersionMajor = fourCC("sys1"); // 10
constexpr uint32_t gestaltSystemVersionMinor = fourCC("sys2"); // 9
constexpr uint32_t gestaltSystemVersionBugFix = fourCC("sys3");// 5
constexpr uint32_t gestaltSysArchitecture = fourCC("sysa");
constexpr int32_t gestalt68k = 1;
constexpr int32_t gestaltPowerPC = 2;
constexpr int32_t gestaltIntel = 10;

constexpr int16_t noErr = 0;
constexpr int16_t gestaltUndefSelectorErr = -5551;

// Answers `selector` into *response; noErr, or gestaltUndefSelectorErr for an unknown selector
// (or a null response). Reads the host description's system entry at each call.
int16_t Gestalt(uint32_t selector, int32_t *response);

} // namespace kplatform
