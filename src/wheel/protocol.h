// The wheel's report protocol: every constant and report layout, in one place.
//
// Commands go out as output reports with report ID 3 and two sync bytes;
// replies come back as input reports with report ID 1, requested on demand.
// Every field is one unsigned byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel {

constexpr int MAX_WHEELS = 128;
constexpr int PATH_LEN = 512;
constexpr int GUARD_SLOTS = 32;
constexpr size_t REPORT_BUF_LEN = 128;
constexpr int POS_NONE = -99;

constexpr uint8_t REPORT_ID_COMMAND = 3;
constexpr uint8_t REPORT_ID_REPLY = 1;
constexpr uint8_t SYNC1 = 0x7E;
constexpr uint8_t SYNC2 = 0x5A;

constexpr uint8_t CMD_ACTION = 1;
constexpr uint8_t CMD_QUERY = 2;
constexpr uint8_t CMD_SET_ALIAS = 13;

constexpr uint8_t ACT_CALIBRATE = 1;
constexpr uint8_t ACT_MOVE = 2;
constexpr uint8_t ACT_MOVE_BIDIR = 3;
constexpr uint8_t ACT_CLEAR_ERROR = 15;

constexpr uint8_t QRY_STATUS = 1;
constexpr uint8_t QRY_FIRMWARE = 4;
constexpr uint8_t QRY_SERIAL = 12;
constexpr uint8_t QRY_ALIAS = 13;

constexpr uint8_t STATE_IDLE = 1;
constexpr uint8_t STATE_FAULT = 6;

// Command report.
constexpr size_t CMD_BYTE_REPORT_ID = 0;
constexpr size_t CMD_BYTE_SYNC1 = 1;
constexpr size_t CMD_BYTE_SYNC2 = 2;
constexpr size_t CMD_BYTE_COMMAND = 3;
constexpr size_t CMD_BYTE_SUBCODE = 4;  // action or query code; first alias byte
constexpr size_t CMD_BYTE_SLOT = 5;     // move target: 0-based position + 1
constexpr size_t CMD_BYTE_ALIAS = 4;    // alias bytes 4..11
constexpr size_t CMD_QUERY_LEN = 5;     // header + sub-code
constexpr size_t CMD_MOVE_LEN = 6;
constexpr size_t CMD_SET_ALIAS_LEN = 16;

// Status reply.
constexpr size_t ST_STATE = 4;
constexpr size_t ST_HW_ERROR = 5;
constexpr size_t ST_POS_A1 = 6;
constexpr size_t ST_POS_A2 = 7;
constexpr size_t ST_POS_A3 = 8;
constexpr size_t ST_SLOTS_A = 9;
constexpr size_t ST_POS_B1 = 10;
constexpr size_t ST_POS_B2 = 11;
constexpr size_t ST_POS_B3 = 12;
constexpr size_t ST_SLOTS_B = 13;

// Firmware reply.
constexpr size_t FW_MAJOR = 4;
constexpr size_t FW_MINOR = 5;
constexpr size_t FW_BUILD = 6;

// Serial reply: 12 bytes from byte 4. Alias reply: 8 bytes from byte 4.
constexpr size_t SERIAL_DATA = 4;
constexpr size_t SERIAL_DATA_LEN = 12;
constexpr size_t ALIAS_DATA = 4;
constexpr size_t ALIAS_LEN = 8;

// Waits the wheel needs, in milliseconds.
constexpr unsigned WAIT_AFTER_COMMAND_MS = 200;  // after every command through the exchange, and every move
constexpr unsigned WAIT_AFTER_ALIAS_MS = 100;    // more after an alias read, outside the lock

// Firmware from which on the serial-number and alias commands exist, as
// 100 * major + 10 * minor + build.
constexpr int EXTENDED_CMDS_VERSION = 309;
// Firmware major versions above this read the status reply in the dual-wheel layout.
constexpr int DUAL_WHEEL_MAJOR_ABOVE = 15;

// Writes the four header bytes and a sub-code into the front of a command.
inline void BuildCommand(uint8_t* report, uint8_t command, uint8_t subcode) {
    report[CMD_BYTE_REPORT_ID] = REPORT_ID_COMMAND;
    report[CMD_BYTE_SYNC1] = SYNC1;
    report[CMD_BYTE_SYNC2] = SYNC2;
    report[CMD_BYTE_COMMAND] = command;
    report[CMD_BYTE_SUBCODE] = subcode;
}

}  // namespace zel
