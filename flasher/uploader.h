// Upload engine: writes the embedded firmware image into one drive's flash
// through its bootloader, one pass-through exchange at a time, with a CRC per
// 2048-byte page. It never retries; retrying is the caller's business.
#pragma once

#include <cstdint>

#include "tessel.h"

extern unsigned char dx45_bin[];
extern unsigned int dx45_bin_len;

namespace orv {

// CRC-32/MPEG-2: polynomial 0x04C11DB7, initial 0xFFFFFFFF, not reflected,
// no final XOR.
uint32_t CalcCRC(unsigned char* data, unsigned int length);

// Redraws the progress bar in place; ends the line when fraction reaches 1.
void printProgress(double fraction);

class Uploader {
public:
    explicit Uploader(Tessel* tessel);

    // Enter the bootloader (unless fromBootloader), switch the adapter to
    // 1 Mbit/s, then init, page program, every page and boot. True when every
    // page was accepted; a failed enter or boot command is reported and
    // tolerated. Leaves the adapter at 1 Mbit/s.
    bool perform(int id, bool fromBootloader);

    void sendResetCmd();
    bool sendInitCmd();
    bool sendPageProgCmd();
    bool sendPage();
    bool sendWriteCmd(unsigned char* page, int length);
    bool sendBootCmd();

    Tessel* adapter;
    int32_t imageSize = 0;
    int32_t pageCount = 0;
    int32_t currentPage = 0;
    int32_t id = 0;

private:
    // One exchange: true when the bootloader answered exactly "OK".
    bool exchangeAcknowledged(const char* request, int length, int timeoutMs);
};

}  // namespace orv
