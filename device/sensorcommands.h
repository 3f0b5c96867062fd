#pragma once

#include <cstdint>

// The driver's command words: one 32-bit word in, one 32-bit reply word out, per transaction.
constexpr int CMD_DRIVER_VERSION = 101;
constexpr int CMD_SENSOR_VERSION = 102;
constexpr int CMD_INTERRUPT_TEST = 103;
constexpr int CMD_CALIBRATE = 104;
constexpr int CMD_DETECT_PREPARE = 105;
constexpr int CMD_FINGER_QUERY = 109;
constexpr int CMD_DEADPIXEL_TEST = 112;

// The driver's reply to CMD_DRIVER_VERSION, compared as a whole word.
constexpr std::int32_t DRIVER_ACK_WORD = 0x5E1D5150;

// CTL_CODE(FILE_DEVICE_BIOMETRIC 0x44, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS): the one control
// code sent; the command travels in the data word.
constexpr std::uint32_t IOCTL_SENSOR_COMMAND = 0x00442000;

struct InterfaceClassGuid
{
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};

// {E2B5183A-99EA-4CC3-AD6B-80CA8D715B80}
constexpr InterfaceClassGuid GUID_DEVINTERFACE_BIOMETRIC_READER = {
    0xE2B5183A, 0x99EA, 0x4CC3, {0xAD, 0x6B, 0x80, 0xCA, 0x8D, 0x71, 0x5B, 0x80}};

// Looked for in an interface path, in this order; plain case-sensitive substring tests.
constexpr char16_t VENDOR_PATH_TOKEN[] = u"vid_5e1d";
constexpr char16_t MODEL_PATH_TOKEN[] = u"tovk5150";

constexpr char16_t BIOMETRIC_SERVICE_NAME[] = u"WbioSrvc";
