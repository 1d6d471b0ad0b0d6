// The host's handle on one Tessel USB-to-CAN-FD adapter: the adapter frame
// protocol, bus scan and drive list, generic FD-CAN pass-through, drive
// commands and the 100 Hz update loop. Every frame goes through the serial
// link (UsbDevice); this layer builds frames and judges replies.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "dx45.h"
#include "usbDevice.h"

namespace orv {

// CAN data rate; the value is the rate in Mbit/s and travels as one byte.
enum TesselBaudrate_E : uint8_t { CAN_BAUD_1M = 1, CAN_BAUD_2M = 2, CAN_BAUD_5M = 5, CAN_BAUD_8M = 8 };

// Byte 0 of every adapter request, echoed in byte 0 of its reply.
enum TesselFrameKind_E : uint8_t {
    BUS_FRAME_PING_START = 1,
    BUS_FRAME_CONFIG_BAUDRATE = 2,
    BUS_FRAME_DRIVE_ADD = 3,
    BUS_FRAME_DRIVE_GENERIC = 4,
    BUS_FRAME_DRIVE_CONFIG_CAN = 5,
    BUS_FRAME_BEGIN = 6,
    BUS_FRAME_END = 7,
    BUS_FRAME_UPDATE = 8,
    BUS_FRAME_RESET = 9,
};

enum TesselMode_E : int32_t { CONFIG = 0, UPDATE = 1 };

// The largest number of drive records an update frame and its reply can hold
// within the link's 512-byte reply buffer (1 + 14 * 36 = 505).
constexpr int MAX_UPDATE_DRIVES = 14;

#pragma pack(push, 1)
// A drive command inside an adapter frame of kind 4 or 5.
struct GenericDx45Frame_t {
    uint8_t frameKind;
    uint8_t payloadLength;
    uint8_t driveTimeout;
    uint16_t driveId;
    uint8_t payload[32];
};
#pragma pack(pop)
static_assert(sizeof(GenericDx45Frame_t) == 37, "drive command frame is 37 bytes on the wire");

// Fills the first seven bytes of a drive command frame (kind 4, time-out byte 1,
// the identifier and its zero byte); the rest is zero.
GenericDx45Frame_t _packDx45Frame(int driveId, int length, Dx45FrameId_E frameId);

// Wall clock in whole milliseconds since the Unix epoch.
int64_t getTimestamp();

// A stream buffer that accepts nothing: every character overflows to EOF.
class mystreambuf : public std::streambuf {
public:
    ~mystreambuf() override;
};
extern mystreambuf nostreambuf;
extern std::ostream nocout;

class Tessel {
public:
    // Opens the adapter (or ends the process when there is none), runs
    // setserial, resets the adapter and sets the CAN data rate. Reports no
    // failure to the caller: failed steps print their line and it goes on.
    Tessel(TesselBaudrate_E baudrate, bool printVerbose);
    // The same, with discovery looking under other roots (for tests).
    Tessel(TesselBaudrate_E baudrate, bool printVerbose, const DiscoveryRoots& roots);
    // Leaves the update mode if it is active, then restores and closes the line.
    ~Tessel();

    Tessel(const Tessel&) = delete;
    Tessel& operator=(const Tessel&) = delete;

    // True when the latest write to the adapter failed: it was unplugged.
    bool adapterUnavailable() const { return usb->deviceUnavailable(); }

    bool reset();
    bool configTesselBaudrate(TesselBaudrate_E baudrate);
    std::string getVersion();
    void setVebose(bool printVerbose);
    // The verbose log: "[TESSEL] " and std::cout, or the stream that drops all.
    std::ostream& vout();

    // Bus scan and drive list.
    std::vector<uint16_t> ping();
    bool addDx45(uint16_t driveId);
    Dx45& getDx45FromList(uint16_t driveId);

    // Generic FD-CAN pass-through of up to 64 payload bytes.
    bool sengGenericFDCanFrame(uint16_t driveId, int length, const char* txBuffer, char* answerBuffer,
                               int timeoutMs);

    // Drive commands.
    bool configDx45Blink(uint16_t driveId);
    bool controlDx45Enable(uint16_t driveId, bool enable);
    bool controlDx45Enable(Dx45& drive, bool enable);
    bool controlDx45Mode(uint16_t driveId, Dx45Mode_E newMode);
    bool controlDx45Mode(Dx45& drive, Dx45Mode_E newMode);
    bool controlDx45SetEncoderZero(uint16_t driveId);
    bool controlDx45SetEncoderZero(Dx45& drive);
    bool configDx45SetCurrentLimit(uint16_t driveId, float currentLimit);
    bool configDx45Can(uint16_t driveId, uint16_t newId, TesselBaudrate_E newBaudrate, unsigned int canWatchdog);
    bool configDx45Save(uint16_t driveId);
    bool setupDx45Diagnostic(uint16_t driveId);
    bool setupDx45Calibration(uint16_t driveId);

    // Update mode.
    bool begin();
    bool end();
    bool inUpdateMode();
    bool inConfigMode();
    void transmitNewStdFrame();
    void transmit();
    void receive();

    std::string version;
    std::unique_ptr<UsbDevice> usb;
    std::thread receiverThread;
    std::thread transmitterThread;
    std::atomic<TesselMode_E> mode{CONFIG};
    int32_t maxDevices = 12;
    std::atomic<bool> shouldStopReceiver{false};
    std::atomic<bool> shouldStopTransmitter{false};
    std::atomic<int32_t> msgsReceived{0};
    std::atomic<int32_t> msgsSent{0};
    bool printVerbose = true;
    std::vector<Dx45> dx45s;

private:
    void stopLoopAndSendEnd();
    // True between begin() and the end() that stopped the threads.
    bool loopThreadsRunning() const;
    // While the loop threads run the receiver is the link's only reader; an
    // operation that awaits a reply is refused then, with a verbose line.
    bool refusedInUpdateMode(const char* operation);
    // How many registered drives the update frame and its reply carry.
    size_t drivesInLoop() const;
    bool sendDriveCommand(const char* operation, GenericDx45Frame_t& frame, int timeoutMs);
    bool replyStatusOk();
    // One result line on vout, the text followed by the drive id; returns `acknowledged`.
    bool reportPerDrive(bool acknowledged, const char* okText, const char* failText, uint16_t driveId);
};

}  // namespace orv
