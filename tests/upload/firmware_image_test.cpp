// Image reader: each format laid out at its flash addresses, and every
// refusal naming the file, the problem and its place. The files are built
// here byte by byte (HEX records with their checksums, ELF headers), so a
// row shows exactly what the reader was given.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "launcher.h"
#include "tessel/firmwareImage.h"
#include "tessel/uploader.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// 0x5000 bytes (20 KiB) past the flash's base 0x08000000; what lies below is the bootloader's.
constexpr std::uint32_t kStart = 0x08005000;

// Stores the value low byte first, as the vector table and the ELF fields need it. A buffer too
// short for the word grows to fit, with zeros in between.
void put32(Bytes& out, std::size_t at, std::uint32_t value) {
    if (out.size() < at + 4) out.resize(at + 4);
    for (int i = 0; i < 4; ++i) out[at + std::size_t(i)] = std::uint8_t(value >> (8 * i));
}

// Odd because bit 0 marks Thumb code in a handler address. Offset 0x21 is 33, so the handler lies
// inside any image of at least 34 bytes. Its low byte 0x21 is what the overlap rows below expect
// to find in the vector words.
constexpr std::uint32_t kHandler = kStart + 0x21;

// An application of `length` bytes: stack pointer in SRAM, reset handler an
// odd address inside it, the other exception vectors (words 2 to 15) the
// same handler, then a pattern.
Bytes application(std::size_t length, std::uint32_t stack = 0x20020000, std::uint32_t reset = kHandler) {
    Bytes image(length);
    // The pattern differs from byte to byte, so data laid down at a shifted address would not
    // compare equal.
    for (std::size_t i = 0; i < length; ++i) image[i] = std::uint8_t(i * 7 + 3);
    put32(image, 0, stack);
    put32(image, 4, reset);
    // Words 2 to 15 take up bytes 8 to 63, so a complete table needs 64 bytes.
    for (std::size_t word = 2; word < 16; ++word) put32(image, 4 * word, kHandler);
    // put32 may have grown a short image to 64 bytes. Cutting it back makes application(63) a
    // table that lacks its last byte, as VectorTableCutShort needs.
    image.resize(length);
    return image;
}

// application(length) with one vector word changed.
Bytes withVector(std::size_t length, std::size_t word, std::uint32_t value) {
    Bytes image = application(length);
    put32(image, 4 * word, value);
    return image;
}

// One Intel HEX record with its checksum; `checksumDelta` spoils it.
std::string record(int type, std::uint16_t address, const Bytes& data, int checksumDelta = 0) {
    // A record starts with its data length, the address high byte first, and the type. The length
    // is one byte, so `data` may hold at most 255 bytes.
    Bytes bytes{std::uint8_t(data.size()), std::uint8_t(address >> 8), std::uint8_t(address), std::uint8_t(type)};
    bytes.insert(bytes.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (std::uint8_t b : bytes) sum += b;
    // The checksum brings the sum of all the record's bytes to 0 modulo 256. The end-of-file
    // record sums to 1, so its checksum is FF; a sum of 0 gives 0x100, which the cast cuts to 00.
    bytes.push_back(std::uint8_t(0x100 - (sum & 0xFF) + checksumDelta));
    std::string line = ":";
    char digits[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        line += digits;
    }
    return line + "\n";
}

// Carries the upper 16 bits of the address; each data record then adds its own lower 16. For
// 0x08005000 the data is 08 00 and the record reads :020000040800F2.
std::string linearBase(std::uint32_t address) {
    return record(4, 0, {std::uint8_t(address >> 24), std::uint8_t(address >> 16)});
}
const std::string kEndOfFile = ":00000001FF\n";

// Data records of 16 bytes for `bytes` at `address`, under one linear base.
std::string hexData(std::uint32_t address, const Bytes& bytes) {
    // The base is written once, so the bytes must not cross a 64 KiB boundary: past it the 16-bit
    // record address would wrap to 0 under the same base.
    std::string text = linearBase(address);
    for (std::size_t at = 0; at < bytes.size(); at += 16) {
        // The last record takes what is left: 100 bytes make six records of 16 and one of 4.
        const Bytes part(bytes.begin() + long(at), bytes.begin() + long(std::min(bytes.size(), at + 16)));
        text += record(0, std::uint16_t(address + at), part);
    }
    return text;
}

// One program header together with the bytes it points at. Empty data with a memorySize stands for
// .bss, which takes memory but has nothing in the file.
struct Segment {
    std::uint32_t type;  // 1: loadable
    std::uint32_t physical;
    Bytes data;
    std::uint32_t memorySize = 0;  // 0: the data's size
};

// A 32-bit ELF file: header, program headers, then each segment's data.
Bytes elf(const std::vector<Segment>& segments, std::uint16_t machine = 40, std::uint8_t elfClass = 1,
          std::uint8_t byteOrder = 1) {
    // 52 bytes of ELF header and 32 for each program header, all zero until set below. With one
    // segment the data therefore begins at offset 84, the offset that ElfSegmentPastEnd expects in
    // its message.
    Bytes file(52 + 32 * segments.size());
    // `elfClass` and `byteOrder` change these identification bytes alone. The other fields keep
    // their 32-bit little-endian layout whatever the two say.
    const Bytes ident{0x7F, 'E', 'L', 'F', elfClass, byteOrder, 1};
    std::copy(ident.begin(), ident.end(), file.begin());
    file[16] = 2;  // executable
    file[18] = std::uint8_t(machine);
    file[19] = std::uint8_t(machine >> 8);
    put32(file, 28, 52);  // program header table offset
    file[42] = 32;
    file[44] = std::uint8_t(segments.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Segment& s = segments[i];
        const std::size_t header = 52 + 32 * i;
        put32(file, header, s.type);
        // The file's size at this moment is the offset where the segment's data is about to be
        // appended, so this must come before the insert below.
        put32(file, header + 4, std::uint32_t(file.size()));
        put32(file, header + 8, s.physical);  // virtual address: the reader goes by the physical one
        put32(file, header + 12, s.physical);
        put32(file, header + 16, std::uint32_t(s.data.size()));
        put32(file, header + 20, s.memorySize ? s.memorySize : std::uint32_t(s.data.size()));
        file.insert(file.end(), s.data.begin(), s.data.end());
    }
    return file;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One row of the table. `name` becomes part of the test's name, so it must be unique and made of
// letters and digits.
struct Accepted {
    const char* name;
    Bytes file;
    orv::ImageFormat format;
    Bytes image;  // from 0x08005000 on
};

// GoogleTest finds this by the row's type and prints the name; without it a failure would dump the
// row's raw bytes.
void PrintTo(const Accepted& row, std::ostream* out) { *out << row.name; }

class ReaderAccepts : public testing::TestWithParam<Accepted> {};

// Every row is parsed without force and must leave no warning, so each one has to pass the vector
// table check on its own merits.
TEST_P(ReaderAccepts, LaysOutTheFileFromTheStartAddress) {
    const Accepted& row = GetParam();
    orv::FirmwareImage image;
    std::string error;
    // An ASSERT, because the checks after it mean nothing if no image was made; the reader's error
    // is printed with the failure.
    ASSERT_TRUE(orv::parseFirmwareImage("fw", row.file.data(), row.file.size(), false, image, error)) << error;
    EXPECT_EQ(image.format, row.format);
    EXPECT_EQ(image.startAddress, kStart);
    EXPECT_EQ(Bytes(image.bytes.begin(), image.bytes.end()), row.image);
    EXPECT_EQ(image.warning, "");
}

// Builds the expected image for files with a hole: the bytes no record or segment covers read
// 0xFF, like erased flash.
Bytes withGap(const Bytes& first, std::size_t gap, const Bytes& second) {
    Bytes out = first;
    out.insert(out.end(), gap, 0xFF);
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

// 64 bytes of vector table followed by 36 bytes of pattern.
const Bytes kApp = application(100);
const Bytes kTail{1, 2, 3, 4, 5};

// Reserved vector words holding something else (a vendor's checksum), and no
// debug monitor handler.
const Bytes kAppWithReservedWords = [] {
    Bytes image = application(100);
    // 0xDEADBEEF is odd but far outside the image, so a reader that checked these words as
    // handlers would refuse the file.
    for (std::size_t word : {7, 8, 9, 10, 13}) put32(image, 4 * word, 0xDEADBEEF);
    put32(image, 4 * 12, 0);
    return image;
}();

// Makes the text look like another tool's output. The cast matters because tolower is undefined
// for a negative char.
std::string lowerCaseWithCrLf(std::string hexText) {
    std::string out;
    for (char c : hexText) {
        if (c == '\n') out += "\r\n";
        else out += char(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// In the gap row the second part starts 0x10000 after the first, so 65536 - 100 = 65436 bytes of
// 0xFF lie between them. The out-of-order row gives the last 4 bytes first and then again within
// the whole image, which is allowed because both agree. In the ELF row the segments at 0x20000000
// lie outside the flash, yet pass: one has no data, the other is not loadable. The last row's
// handler is 0x08005000 + 63 = 0x0800503F, odd and still inside its 64 bytes.
INSTANTIATE_TEST_SUITE_P(
    Formats, ReaderAccepts,
    testing::Values(
        Accepted{"RawBinary", kApp, orv::ImageFormat::RawBinary, kApp},
        Accepted{"HexWithGapFilledWithFF", text(hexData(kStart, kApp) + hexData(kStart + 0x10000, kTail) + kEndOfFile),
                 orv::ImageFormat::IntelHex, withGap(kApp, 0x10000 - kApp.size(), kTail)},
        Accepted{
            "HexLowerCaseCrLfStartAddressAndBlankLines",
            text(lowerCaseWithCrLf(hexData(kStart, kApp) + record(5, 0, {0x08, 0x00, 0x50, 0x21}) + "\n" + kEndOfFile)),
            orv::ImageFormat::IntelHex, kApp},
        Accepted{"HexRecordsOutOfOrderAndRepeatedAlike",
                 text(hexData(kStart + 96, Bytes(kApp.begin() + 96, kApp.end())) + hexData(kStart, kApp) + kEndOfFile),
                 orv::ImageFormat::IntelHex, kApp},
        Accepted{"ReservedVectorsAreLeftAloneAndAHandlerOf0IsUnused", kAppWithReservedWords,
                 orv::ImageFormat::RawBinary, kAppWithReservedWords},
        Accepted{"ElfSegmentsByPhysicalAddressBssIgnored",
                 elf({{1, kStart, kApp},
                      {1, kStart + 0x200, kTail},
                      {1, 0x20000000, {}, 64},       // .bss: memory only
                      {6, 0x20000000, {9, 9, 9}}}),  // not loadable
                 orv::ImageFormat::Elf, withGap(kApp, 0x200 - kApp.size(), kTail)},
        // An editor's UTF-8 byte-order mark before the first record.
        Accepted{"HexAfterAByteOrderMark", text("\xEF\xBB\xBF" + hexData(kStart, kApp) + kEndOfFile),
                 orv::ImageFormat::IntelHex, kApp},
        Accepted{"ResetHandlerAtTheImagesLastByte", application(64, 0x20020000, kStart + 63),
                 orv::ImageFormat::RawBinary, application(64, 0x20020000, kStart + 63)}),
    [](const testing::TestParamInfo<Accepted>& info) { return std::string(info.param.name); });

// `force` is passed on to the reader. The rows that set it show which refusals it does not lift,
// such as a bad checksum, another processor's ELF file, or data below or past the start address.
struct Refused {
    const char* name;
    Bytes file;
    bool force;
    std::string message;  // after "fw: "
};

void PrintTo(const Refused& row, std::ostream* out) { *out << row.name; }

class ReaderRefuses : public testing::TestWithParam<Refused> {};

TEST_P(ReaderRefuses, NamesTheFileTheProblemAndWhere) {
    const Refused& row = GetParam();
    orv::FirmwareImage image;
    // A known byte from before the call, so that a refusal which cleared or partly filled the
    // image would show.
    image.bytes = {0xAA};
    std::string error;
    EXPECT_FALSE(orv::parseFirmwareImage("fw", row.file.data(), row.file.size(), row.force, image, error));
    EXPECT_EQ(error, "fw: " + row.message);
    EXPECT_EQ(image.bytes, std::vector<unsigned char>{0xAA}) << "a refusal leaves the image as it was";
}

// Built from kApp, so it must stay defined after it: constants in one source file are initialised
// in the order they are written.
const std::string kHexApp = hexData(kStart, kApp);  // lines 1 (base) to 8 (data)

// Lines count from 1, as in the reader's messages. The old line goes together with its newline, so
// `with` must bring its own. The line must exist, or the search for its start would wrap back to
// the beginning of the text.
std::string replaceLine(const std::string& hexText, int line, const std::string& with) {
    std::size_t at = 0;
    for (int i = 1; i < line; ++i) at = hexText.find('\n', at) + 1;
    return hexText.substr(0, at) + with + hexText.substr(hexText.find('\n', at) + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Problems, ReaderRefuses,
    testing::Values(
        Refused{"EmptyFile", {}, false, "the file is empty"},
        Refused{"HexChecksum", text(replaceLine(kHexApp, 3, record(0, 0x5010, Bytes(16, 1), 1)) + kEndOfFile), true,
                "line 3: checksum error: the record's checksum is 0x81, its bytes give 0x80"},
        Refused{"HexNotAHexDigit", text(kHexApp + ":0400000G08005021F1\n" + kEndOfFile), false,
                "line 9, column 9: 'G' is not a hex digit"},
        Refused{"HexFirstLineSpoiled", text(":02000004080X\n" + kHexApp + kEndOfFile), false,
                "line 1, column 13: 'X' is not a hex digit"},
        Refused{"HexLengthDisagrees", text(kHexApp + ":05500000010203F0\n" + kEndOfFile), false,
                "line 9: the record's length byte says 5 data bytes, the line holds 3"},
        Refused{"HexOddDigits", text(kHexApp + ":0150000001AD0\n" + kEndOfFile), false,
                "line 9: odd number of hex digits (13) after the ':'"},
        Refused{"HexLineWithoutColon", text(kHexApp + "01500000AB\n" + kEndOfFile), false,
                "line 9: a record must start with ':'"},
        Refused{"HexNoEndOfFile", text(kHexApp), false,
                "no end-of-file record (type 01) after line 8: the file may be cut short"},
        Refused{"HexTextAfterEnd", text(kHexApp + kEndOfFile + record(0, 0x5100, {1})), false,
                "line 10: text after the end-of-file record on line 9"},
        Refused{"HexUnknownType", text(kHexApp + record(3, 0, {0, 0, 0, 0}) + kEndOfFile), false,
                "line 9: record type 03 is not read (only 00, 01, 02, 04 and 05 are)"},
        Refused{"HexBaseRecordOfWrongLength", text(kHexApp + record(4, 0, {8}) + kEndOfFile), false,
                "line 9: a record of type 04 carries 2 data bytes, this one 1"},
        Refused{"HexSegmentBaseBelowApplication", text(record(2, 0, {0xF0, 0x00}) + record(0, 0, {1}) + kEndOfFile),
                false,
                "line 2: data at 0x000F0000 lies below 0x08005000, in the bootloader's region: a full-chip image? "
                "Give the application alone, linked for 0x08005000"},
        Refused{"HexFullChipImage", text(hexData(0x08000000, application(64)) + kHexApp + kEndOfFile), true,
                "line 2: data at 0x08000000 lies below 0x08005000, in the bootloader's region: a full-chip image? "
                "Give the application alone, linked for 0x08005000"},
        // Columns are counted from the record's colon, after the byte-order mark.
        Refused{"HexFaultAfterAByteOrderMark", text("\xEF\xBB\xBF:02000004080X\n" + kHexApp + kEndOfFile), false,
                "line 1, column 13: 'X' is not a hex digit"},
        // Linked for another address: what lies at the start address is erased flash.
        Refused{"HexDataPastTheStart", text(hexData(0x08010000, kApp) + kEndOfFile), true,
                "line 2: the data begins at 0x08010000, past the application's start address 0x08005000: an image "
                "linked for another address? Give the application linked for 0x08005000"},
        Refused{"ElfDataPastTheStart", elf({{1, kStart + 0x100, kApp}, {1, kStart + 0x400, kTail}}), true,
                "segment 0: the data begins at 0x08005100, past the application's start address 0x08005000: an image "
                "linked for another address? Give the application linked for 0x08005000"},
        Refused{"HexBeyondFlash", text(kHexApp + hexData(0x080FFFF8, Bytes(16, 0)) + kEndOfFile), false,
                "line 10: data up to 0x08100007 reaches beyond the drive's flash, whose last byte is at 0x080FFFFF (1 MiB "
                "from 0x08000000, the first 20 KiB the bootloader's): the largest image is 1028096 bytes from "
                "0x08005000"},
        Refused{"HexOverlapDisagrees", text(kHexApp + linearBase(kStart) + record(0, 0x5014, {0xEE}) + kEndOfFile),
                false, "line 3 and line 10 overlap and disagree at 0x08005014 (0x21 against 0xEE)"},
        Refused{"HexWithoutData", text(linearBase(kStart) + kEndOfFile), false,
                "no data record: the file holds no image"},
        Refused{"SRecords", text("S00F000068656C6C6F202020202000003C\nS9030000FC\n"), false,
                "line 1: an S-record file, which is not read: give a raw binary, Intel HEX or ELF file"},
        Refused{"Elf64Bit", elf({{1, kStart, kApp}}, 40, 2), false,
                "ELF header: class 2 (64-bit), the drive takes 32-bit little-endian ARM"},
        Refused{"ElfBigEndian", elf({{1, kStart, kApp}}, 40, 1, 2), false,
                "ELF header: byte order 2 (big-endian), the drive takes 32-bit little-endian ARM"},
        Refused{"ElfOtherMachine", elf({{1, kStart, kApp}}, 62), true,
                "ELF header: machine 62, not ARM (40): the file is for another processor"},
        Refused{"ElfHeaderCutShort", Bytes{0x7F, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0}, false,
                "ELF header: cut short at 18 bytes (it takes 52)"},
        Refused{"ElfProgramHeadersSmallerThanAnEntry",
                [] {
                    Bytes f = elf({{1, kStart, kApp}});
                    // Offset 42 holds the size of one program header, which elf() sets to 32.
                    f[42] = 16;  // each entry read would reach into the next
                    return f;
                }(),
                false, "ELF header: program headers of 16 bytes, less than the 32 an entry takes"},
        Refused{"ElfSegmentPastEnd",
                [] {
                    Bytes f = elf({{1, kStart, kApp}});
                    // The file was 84 + 100 = 184 bytes long; one byte less leaves the segment's
                    // last byte missing.
                    f.resize(f.size() - 1);
                    return f;
                }(),
                false, "segment 0: its 100 bytes at offset 84 run past the end of the file (183 bytes)"},
        Refused{"ElfFullChipSegment", elf({{1, kStart, kApp}, {1, 0x08000000, {1, 2}}}), false,
                "segment 1: data at 0x08000000 lies below 0x08005000, in the bootloader's region: a full-chip image? "
                "Give the application alone, linked for 0x08005000"},
        Refused{"ElfSegmentsDisagree", elf({{1, kStart, kApp}, {1, kStart + 8, {0xEE}}}), false,
                "segment 0 and segment 1 overlap and disagree at 0x08005008 (0x21 against 0xEE)"},
        Refused{"ElfNoLoadableData", elf({{1, 0x20000000, {}, 64}}), false, "no loadable segment holds data"},
        Refused{"RawBeyondFlash", application(orv::MAX_IMAGE_SIZE + 1), false,
                "the raw binary: data up to 0x08100000 reaches beyond the drive's flash, whose last byte is at 0x080FFFFF (1 "
                "MiB from 0x08000000, the first 20 KiB the bootloader's): the largest image is 1028096 bytes from "
                "0x08005000"},
        Refused{"StackPointerNotInSram", application(64, 0x08020000), false,
                "at 0x08005000: not an application's vector table: the initial stack pointer (first word) is "
                "0x08020000, not in SRAM (0x20000000 to 0x2FFFFFFF)"},
        Refused{"ResetHandlerEven", application(64, 0x20020000, kStart + 0x20), false,
                "at 0x08005004: not an application's vector table: the reset handler (second word) is 0x08005020, not "
                "an odd address inside the image (0x08005000 to 0x0800503F)"},
        Refused{"ResetHandlerBeyondImage", application(64, 0x20020000, kStart + 0x41), false,
                "at 0x08005004: not an application's vector table: the reset handler (second word) is 0x08005041, not "
                "an odd address inside the image (0x08005000 to 0x0800503F)"},
        Refused{"ResetHandlerJustPastTheImage", application(65, 0x20020000, kStart + 65), false,
                "at 0x08005004: not an application's vector table: the reset handler (second word) is 0x08005041, not "
                "an odd address inside the image (0x08005000 to 0x08005040)"},
        Refused{"HardFaultHandlerJustOutside", withVector(64, 3, kStart + 64 + 1), false,
                "at 0x0800500C: not an application's vector table: the HardFault handler (word 3) is 0x08005041, "
                "neither 0 (unused) nor an odd address inside the image (0x08005000 to 0x0800503F)"},
        Refused{"SysTickHandlerEven", withVector(64, 15, kStart + 0x20), false,
                "at 0x0800503C: not an application's vector table: the SysTick handler (word 15) is 0x08005020, "
                "neither 0 (unused) nor an odd address inside the image (0x08005000 to 0x0800503F)"},
        Refused{"NmiHandlerBelowImage", withVector(64, 2, kStart - 1), false,
                "at 0x08005008: not an application's vector table: the NMI handler (word 2) is 0x08004FFF, neither 0 "
                "(unused) nor an odd address inside the image (0x08005000 to 0x0800503F)"},
        Refused{"VectorTableCutShort", application(63), false,
                "at 0x08005000: not an application's vector table: the image holds 63 bytes, too few for the 16 "
                "words of the core's exception vectors"},
        Refused{"TooShortForVectors", Bytes{1, 2, 3}, false,
                "at 0x08005000: not an application's vector table: the image holds 3 bytes, too few for the 16 "
                "words of the core's exception vectors"}),
    [](const testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

// The text is 69 bytes, enough for the 64 of the vector table, so the length passes and the stack
// pointer is the first fault found. Its first four characters, "#!/b", are 23 21 2F 62, read low
// byte first as 0x622F2123.
TEST(Reader, ForceLetsAWrongVectorTablePassWithAWarning) {
    // An ELF or HEX file mistaken for a raw binary would look like this: text where the vector table belongs.
    const Bytes file = text("#!/bin/sh\necho not firmware: a script where the vector table belongs\n");
    orv::FirmwareImage image;
    std::string error;
    ASSERT_TRUE(orv::parseFirmwareImage("fw", file.data(), file.size(), true, image, error)) << error;
    // Force changes nothing in the data: the image is the file byte for byte, and the fault moves
    // from the error to the warning.
    EXPECT_EQ(Bytes(image.bytes.begin(), image.bytes.end()), file);
    EXPECT_EQ(image.warning,
              "fw: at 0x08005000: not an application's vector table: the initial stack pointer (first word) is "
              "0x622F2123, not in SRAM (0x20000000 to 0x2FFFFFFF)");
}

// The two paths fail for different reasons, a missing file and a folder, and each message ends
// with the system's own text for it.
TEST(Reader, FilesThatCannotBeReadAreNamed) {
    orv::FirmwareImage image;
    std::string error;
    EXPECT_FALSE(orv::readFirmwareImage("/nonexistent/fw.hex", false, image, error));
    EXPECT_EQ(error, "/nonexistent/fw.hex: cannot read the file: No such file or directory");
    EXPECT_FALSE(orv::readFirmwareImage("/tmp", false, image, error));
    EXPECT_EQ(error, "/tmp: cannot read the file: Is a directory");
}

// Listing the folder takes a descriptor of its own, which is counted too. Both counts in the test
// below include it, so comparing them still holds.
std::size_t openDescriptors() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// A tool that is handed folder after folder (a script's loop over a bad glob)
// must not run out of descriptors.
TEST(Reader, AFolderRefusedLeavesNoDescriptorOpen) {
    const std::size_t before = openDescriptors();
    orv::FirmwareImage image;
    std::string error;
    // One descriptor lost per call would raise the count by 200, which is hard to mistake for
    // anything else.
    for (int i = 0; i < 200; ++i) ASSERT_FALSE(orv::readFirmwareImage("/tmp", false, image, error));
    EXPECT_EQ(openDescriptors(), before);
}

TEST(Reader, ReadsAFileFromDisk) {
    // mkstemp replaces the X's in place and creates the file, so `path` names the real file
    // afterwards.
    std::string path = sim::temporaryDirectory() + "/firmware_image_test_XXXXXX";
    const int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    const std::string hexText = kHexApp + kEndOfFile;
    ASSERT_EQ(write(fd, hexText.data(), hexText.size()), ssize_t(hexText.size()));
    close(fd);
    orv::FirmwareImage image;
    std::string error;
    const bool read = orv::readFirmwareImage(path, false, image, error);
    // Removed before the result is checked, because a failing ASSERT leaves the test at once and
    // would leave the file behind.
    unlink(path.c_str());
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(image.format, orv::ImageFormat::IntelHex);
    EXPECT_EQ(Bytes(image.bytes.begin(), image.bytes.end()), kApp);
}

// A folder of files made for one test, removed with everything in it.
class ScratchFolder {
public:
    ScratchFolder() {
        char pattern[] = "/tmp/firmware_image_test.XXXXXX";
        // If no folder could be made, path_ stays empty and the destructor has nothing to remove.
        if (::mkdtemp(pattern) != nullptr) path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the folder while the other object still used it.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // A file `name` holding `bytes`, then zeros up to `size` that take no room
    // on the disk (a sparse file); its path.
    std::string file(const std::string& name, const Bytes& bytes, off_t size = -1) const {
        // A negative `size` leaves the file as long as `bytes`. A size smaller than `bytes` would
        // cut them off, so callers give a larger one.
        const std::string at = path_ + "/" + name;
        const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
        EXPECT_GE(fd, 0) << at;
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        if (size >= 0) {
            EXPECT_EQ(::ftruncate(fd, size), 0);
        }
        ::close(fd);
        return at;
    }
    // Nothing ever opens the writing end, so a reader that opened the pipe in the ordinary
    // blocking way would wait for ever.
    std::string fifo(const std::string& name) const {
        const std::string at = path_ + "/" + name;
        EXPECT_EQ(::mkfifo(at.c_str(), 0600), 0);
        return at;
    }

private:
    std::string path_;
};

// A raw binary of the flash's whole size, as a file: its size is checked
// before it is read, and that check must not refuse it either.
TEST(Reader, LargestImageIsAccepted) {
    const ScratchFolder folder;
    // The last of its bytes falls on 0x080FFFFF, the last address of the flash.
    const Bytes bytes = application(orv::MAX_IMAGE_SIZE);
    const std::string path = folder.file("image.bin", bytes);
    orv::ImageFileWatch watch;
    // The file was written a moment ago, and a raw binary is watched until it has stood still for
    // this long; 0 takes it without waiting.
    watch.settleNs = 0;
    orv::FirmwareImage image;
    std::string error;
    ASSERT_TRUE(orv::readFirmwareImage(path, false, image, error, watch)) << error;
    EXPECT_EQ(image.bytes.size(), orv::MAX_IMAGE_SIZE);
    EXPECT_EQ(Bytes(image.bytes.begin(), image.bytes.end()), bytes);
}

// `make` is a function because the file's folder exists only once the test runs. The message
// leaves out the path for the same reason: it differs on every run.
struct RefusedFile {
    const char* name;
    std::function<std::string(const ScratchFolder&)> make;  // makes the file, returns its path
    std::string message;                                    // after "<path>: "
};

void PrintTo(const RefusedFile& row, std::ostream* out) { *out << row.name; }

class ReaderRefusesFiles : public testing::TestWithParam<RefusedFile> {};

// Each of these would hang the reader or fill the memory if it were read to
// its end: the refusal comes from the kind of file and its size alone.
TEST_P(ReaderRefusesFiles, BeforeReadingThemToTheirEnd) {
    // Must outlive the read, since its destructor deletes the file.
    const ScratchFolder folder;
    const std::string path = GetParam().make(folder);
    orv::FirmwareImage image;
    std::string error;
    EXPECT_FALSE(orv::readFirmwareImage(path, false, image, error));
    EXPECT_EQ(error, path + ": " + GetParam().message);
}

const std::string kHexEnd = ":00000001FF\n";

// RawOfATebibyte ends at 0x08005000 + 2^40 - 1 = 0x10008004FFF, an address beyond 32 bits, so a
// reader that cut it to 32 bits would see 0x08004FFF instead. The files are sparse, so even this
// one takes hardly any disk space. The two rows whose name ends in IsRead are refused as well, but
// for a fault in their text, which shows that their size alone did not stop them.
INSTANTIATE_TEST_SUITE_P(
    Files, ReaderRefusesFiles,
    testing::Values(
        RefusedFile{"CharacterDevice", [](const ScratchFolder&) { return std::string("/dev/zero"); },
                    "a character device, not a regular file: give the image file itself"},
        RefusedFile{"Fifo", [](const ScratchFolder& f) { return f.fifo("image.bin"); },
                    "a FIFO (named pipe), not a regular file: give the image file itself"},
        RefusedFile{"RawOneByteOverTheFlash",
                    [](const ScratchFolder& f) { return f.file("image.bin", kApp, off_t(orv::MAX_IMAGE_SIZE + 1)); },
                    "the raw binary: data up to 0x08100000 reaches beyond the drive's flash, whose last byte is at "
                    "0x080FFFFF (1 MiB from 0x08000000, the first 20 KiB the bootloader's): the largest image is "
                    "1028096 bytes from 0x08005000"},
        RefusedFile{"RawOfATebibyte", [](const ScratchFolder& f) { return f.file("image.bin", kApp, off_t(1) << 40); },
                    "the raw binary: data up to 0x10008004FFF reaches beyond the drive's flash, whose last byte is at "
                    "0x080FFFFF (1 MiB from 0x08000000, the first 20 KiB the bootloader's): the largest image is "
                    "1028096 bytes from 0x08005000"},
        RefusedFile{"HexOneByteOverTheFileLimit",
                    [](const ScratchFolder& f) {
                        // One byte over the limit for any image file, so the size is reported,
                        // though the text would be faulty as well.
                        return f.file("image.hex", text(kHexEnd), off_t(orv::MAX_IMAGE_FILE_SIZE + 1));
                    },
                    "the file holds 67108865 bytes, more than the 67108864 (64 MiB) an image file may hold"},
        // Text after a byte-order mark is a HEX file's, bounded as one.
        RefusedFile{"HexAfterAByteOrderMarkOverTheFlashIsRead",
                    [](const ScratchFolder& f) {
                        // A raw binary of this size would be refused unread. HEX text spends at
                        // least two digits on each byte, so a file longer than the flash can still
                        // hold an image that fits.
                        return f.file("image.hex", text("\xEF\xBB\xBF" + kHexEnd), off_t(orv::MAX_IMAGE_SIZE + 1));
                    },
                    "line 2: text after the end-of-file record on line 1"},
        // At the limit the file is read: its fault is found in its text.
        RefusedFile{
            "HexAtTheFileLimitIsRead",
            [](const ScratchFolder& f) { return f.file("image.hex", text(kHexEnd), off_t(orv::MAX_IMAGE_FILE_SIZE)); },
            "line 2: text after the end-of-file record on line 1"}),
    [](const testing::TestParamInfo<RefusedFile>& info) { return std::string(info.param.name); });

// A writer's step, done between two of the reader's looks at the file.
enum class Change { None, AppendAByte, CutTheLastByte };

// `change` is made once, at the look numbered `atLook`; with Change::None that number has no
// effect. The two look counts bound how often the reader may examine the file, and equal values
// demand an exact count.
struct Watched {
    const char* name;
    Bytes content;
    std::int64_t settleNs;
    Change change;
    int atLook;
    std::string refusal;  // a pattern for what follows "<path>: "; "" when the image is taken
    int fewestLooks;
    int mostLooks;
};

void PrintTo(const Watched& row, std::ostream* out) { *out << row.name; }

class ReaderWatchesTheFile : public testing::TestWithParam<Watched> {};

TEST_P(ReaderWatchesTheFile, AndTakesItOnlyWhenItStoodStill) {
    const Watched& row = GetParam();
    const ScratchFolder folder;
    const std::string path = folder.file("image", row.content);
    int looks = 0;
    orv::ImageFileWatch watch;
    watch.settleNs = row.settleNs;
    // The callback holds references to the test's locals, which outlive the one call that uses it.
    // It runs before the reader examines the file, so a change made at look 0 is found by that
    // same look.
    watch.beforeLook = [&](int look) {
        EXPECT_EQ(look, looks) << "looks are numbered from 0";
        ++looks;
        if (look != row.atLook) return;
        if (row.change == Change::AppendAByte) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
            // A newline is chosen because it is harmless in a HEX file: what remains to refuse the
            // file is the change itself.
            EXPECT_EQ(::write(fd, "\n", 1), 1);
            ::close(fd);
        } else if (row.change == Change::CutTheLastByte) {
            EXPECT_EQ(::truncate(path.c_str(), off_t(row.content.size() - 1)), 0);
        }
    };
    orv::FirmwareImage image;
    std::string error;
    const bool taken = orv::readFirmwareImage(path, false, image, error, watch);
    if (row.refusal.empty()) {
        EXPECT_TRUE(taken) << error;
        // Both rows that are taken hold kApp, so one expected image serves them.
        EXPECT_EQ(image.bytes, kApp);
    } else {
        EXPECT_FALSE(taken);
        // The image was never filled before the call, so a refusal must leave it empty.
        EXPECT_TRUE(image.bytes.empty());
        // rfind from position 0 tests for the prefix alone. The path is checked as plain text and
        // kept out of the pattern, where its characters could have a meaning of their own.
        EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
        // A pattern rather than fixed text, because the number of milliseconds in some messages
        // varies from run to run.
        EXPECT_TRUE(testing::internal::RE::FullMatch(error.substr(path.size() + 2), row.refusal)) << error;
    }
    // A lower bound as well, so a reader that took a raw file without watching it would fail here.
    EXPECT_GE(looks, row.fewestLooks);
    EXPECT_LE(looks, row.mostLooks);
}

// Part of a pattern, so the question mark is escaped to stand for itself.
const std::string kStillBeingWritten = ": is it still being written\\? Flash it once it is complete";
const Bytes kHexFile = text(kHexApp + kEndOfFile);
// Long enough for the looks a row needs; a reader that missed the change
// would take the file after it rather than hang.
constexpr std::int64_t kLong = 10LL * 1000000000;

// A change at look 0 is found by the look that follows the reading, so one look is enough.
// RawGrowingWhileItSettles changes the file at look 3, and looks 0 to 3 make four.
// RawStandingStill has to be looked at again until the settling time has passed; how often depends
// on the machine, hence 2 to 1000. With a settling time of 1 ns, the file is already old enough at
// the first look.
INSTANTIATE_TEST_SUITE_P(
    Files, ReaderWatchesTheFile,
    testing::Values(
        Watched{"RawGrowingWhileRead", kApp, kLong, Change::AppendAByte, 0,
                "the file changed while it was read \\(100 bytes before, 101 after\\)" + kStillBeingWritten, 1, 1},
        Watched{"RawCutWhileRead", kApp, kLong, Change::CutTheLastByte, 0,
                "the file changed while it was read \\(100 bytes before, 99 after\\)" + kStillBeingWritten, 1, 1},
        // A blank line more still makes a whole HEX file: the change alone refuses it.
        Watched{"HexGrowingWhileRead", kHexFile, kLong, Change::AppendAByte, 0,
                "the file changed while it was read \\([0-9]+ bytes before, [0-9]+ after\\)" + kStillBeingWritten, 1,
                1},
        // A raw binary has no end to tell a whole file by: it is watched.
        Watched{"RawGrowingWhileItSettles", kApp, kLong, Change::AppendAByte, 3,
                "the file changed [0-9]+ ms after it was read \\(100 bytes before, 101 after\\)" + kStillBeingWritten,
                4, 4},
        Watched{"RawStandingStillIsTakenOnceItSettled", kApp, orv::RAW_IMAGE_SETTLE_NS, Change::None, 0, "", 2, 1000},
        Watched{"RawChangedLongerAgoThanTheSettlingTimeIsLookedAtOnce", kApp, 1, Change::None, 0, "", 1, 1}),
    [](const testing::TestParamInfo<Watched>& info) { return std::string(info.param.name); });

TEST(Reader, AHexFileIsNotWatchedAfterItWasRead) {
    const ScratchFolder folder;
    const std::string path = folder.file("image.hex", kHexFile);
    int looks = 0;
    orv::ImageFileWatch watch;
    // Ten seconds of settling would need many looks if it applied. The end-of-file record already
    // tells that a HEX file is whole, so only the look that catches a change during the reading
    // remains.
    watch.settleNs = kLong;
    watch.beforeLook = [&](int) { ++looks; };
    orv::FirmwareImage image;
    std::string error;
    ASSERT_TRUE(orv::readFirmwareImage(path, false, image, error, watch)) << error;
    EXPECT_EQ(image.bytes, kApp);
    EXPECT_EQ(looks, 1);
}

TEST(PageCrcs, LastPageIsFilledWithZerosAsTheWriteCommandSendsIt) {
    // 2058 bytes make one full page and a second one that holds 10. Because the image itself is
    // zero, the filled second page must have the same CRC as the first; a CRC over the 10 bytes
    // alone, or a fill of 0xFF, would give another value.
    Bytes image(2048 + 10, 0x00);
    const auto crcs = orv::pageCrcs(image.data(), image.size());
    ASSERT_EQ(crcs.size(), 2u);
    EXPECT_EQ(crcs[0], 0x86A2E870u);  // 2048 zero bytes
    EXPECT_EQ(crcs[1], 0x86A2E870u);  // 10 image bytes, 2038 bytes of fill
    // An empty image has no pages, not one page of fill.
    EXPECT_TRUE(orv::pageCrcs(image.data(), 0).empty());
}

}  // namespace
