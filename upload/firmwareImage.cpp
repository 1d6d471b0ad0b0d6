// Image reader. Each format is cut into pieces (a HEX data record, an ELF
// segment, the whole raw file), each with its flash address and its place in
// the file; the pieces are then checked against the flash layout, laid into
// one image with 0xFF in the gaps, and the image's vector table is checked.
// Nothing here touches an adapter.
#include "tessel/firmwareImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace orv {

namespace {

// A run of bytes that the file puts at one flash address.
struct Piece {
    // Kept in 64 bits, although the formats supply 32-bit addresses, so that address plus length
    // cannot wrap in the checks and the layout below.
    uint64_t address;
    std::size_t offset;  // into the parse's byte source
    // Not zero: empty HEX data records and ELF segments without file bytes make no piece, and an
    // empty raw file is refused before it becomes one.
    std::size_t length;
    std::size_t place;  // HEX: line number; ELF: program header index
};

// What a format's reader hands to the shared steps: checkPlacement and layOut work from the pieces
// and `source` alone and need `format` just to word their messages.
struct Parse {
    ImageFormat format = ImageFormat::RawBinary;
    // In file order, not address order; pieces may leave gaps or overlap, which layOut settles.
    std::vector<Piece> pieces;
    // HEX data is decoded into here; raw and ELF pieces point into the file.
    std::vector<unsigned char> decoded;
    // Base for Piece::offset: the caller's file bytes, or `decoded` for HEX. A copied Parse would
    // still point into the first one's `decoded`, so it is passed by reference.
    const unsigned char* source = nullptr;
};

// The attribute makes the compiler check the arguments against the format string, counting both
// from 1.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatText(const char* format, ...) {
    // Longer text is cut at 511 characters, not overrun. The file name is added outside this
    // function, so a long path cannot push the problem out of the message.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string placeOf(const Parse& parse, const Piece& piece) {
    switch (parse.format) {
        case ImageFormat::IntelHex: return formatText("line %zu", piece.place);
        case ImageFormat::Elf: return formatText("segment %zu", piece.place);
        case ImageFormat::RawBinary: break;
    }
    return "the raw binary";
}

// Gives the digit's value, or -1 for a character that is not a hex digit; callers test the sign
// before using it.
int hexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Line ends count as blanks, so skipBlanks passes over empty leading lines, and trimming a HEX
// line also drops the carriage return of a CRLF file.
bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns `size` when nothing but blanks is left, so callers compare the result with `size` before
// reading there.
std::size_t skipBlanks(const unsigned char* data, std::size_t size, std::size_t at) {
    while (at < size && isBlank(data[at])) ++at;
    return at;
}

// True when the text from `at` to the end of its line is `lead` followed by
// hex digits only (a trailing carriage return allowed), at least `minDigits`.
bool lineIsLeadAndHex(const unsigned char* data, std::size_t size, std::size_t at, const char* lead,
                      std::size_t minDigits) {
    const std::size_t leadLength = std::strlen(lead);
    // `at` must not exceed `size`, or the unsigned subtraction wraps and the length test passes
    // wrongly.
    if (size - at < leadLength || std::memcmp(data + at, lead, leadLength) != 0) return false;
    std::size_t digits = 0;
    for (std::size_t i = at + leadLength; i < size && data[i] != '\n'; ++i) {
        // A carriage return is accepted just before the newline or the end of the data; elsewhere
        // it falls through to hexDigit and fails the line.
        if (data[i] == '\r' && (i + 1 == size || data[i + 1] == '\n')) break;
        if (hexDigit(data[i]) < 0) return false;
        ++digits;
    }
    return digits >= minDigits;
}

// A colon and a line of text: a HEX file, even when that line is spoiled, so
// that its fault is reported where it is rather than as raw bytes. A binary
// image starts with its stack pointer and holds control bytes at once.
bool looksLikeIntelHex(const unsigned char* data, std::size_t size) {
    const std::size_t at = skipBlanks(data, size, 0);
    if (at >= size || data[at] != ':') return false;
    for (std::size_t i = at + 1; i < size && data[i] != '\n'; ++i) {
        // The first line alone is examined, and its characters need only be printable: ":10G0"
        // still counts as HEX here, and decodeHexRecord then reports the G with its line and
        // column.
        if ((data[i] < 0x20 || data[i] > 0x7E) && data[i] != '\r') return false;
    }
    return true;
}

bool looksLikeSRecords(const unsigned char* data, std::size_t size) {
    const std::size_t at = skipBlanks(data, size, 0);
    // The check starts at the type digit, which counts towards the five: "S1137AF0" has seven and
    // matches, while "S123" has three and does not.
    return at + 1 < size && data[at] == 'S' && data[at + 1] >= '0' && data[at + 1] <= '9' &&
           lineIsLeadAndHex(data, size, at + 1, "", 5);
}

// Editors on some systems put a UTF-8 byte-order mark before a text file's
// first line; the text (a HEX file) begins after it. A raw application never
// starts with these bytes: its first word, the stack pointer, lies in SRAM.
std::size_t byteOrderMarkLength(const unsigned char* data, std::size_t size) {
    return size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF ? 3 : 0;
}

bool isElf(const unsigned char* data, std::size_t size) {
    // The size test comes first, so a file shorter than four bytes is never read past its end.
    return size >= 4 && data[0] == 0x7F && data[1] == 'E' && data[2] == 'L' && data[3] == 'F';
}

// --- Intel HEX ------------------------------------------------------------

constexpr int HEX_DATA = 0x00;
constexpr int HEX_END_OF_FILE = 0x01;
constexpr int HEX_EXTENDED_SEGMENT_ADDRESS = 0x02;
constexpr int HEX_EXTENDED_LINEAR_ADDRESS = 0x04;
constexpr int HEX_START_LINEAR_ADDRESS = 0x05;

// One record's text, without the colon and the line end.
bool decodeHexRecord(const unsigned char* text, std::size_t length, std::size_t line, std::vector<unsigned char>& out,
                     std::string& problem) {
    // Two digits make a byte; checking for an even count first lets the loop below read text[i +
    // 1] without another bounds test.
    if (length % 2 != 0) {
        problem = formatText("line %zu: odd number of hex digits (%zu) after the ':'", line, length);
        return false;
    }
    out.clear();
    for (std::size_t i = 0; i < length; i += 2) {
        const int high = hexDigit(text[i]);
        const int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) {
            const unsigned char bad = high < 0 ? text[i] : text[i + 1];
            // Columns count from the colon as column 1, so text[0] is column 2: a bad digit at
            // index 3 is reported in column 5.
            const std::size_t column = (high < 0 ? i : i + 1) + 2;
            // Unprintable bytes are shown as numbers, so that they cannot upset the terminal or
            // the message.
            if (bad >= 0x20 && bad < 0x7F) {
                problem = formatText("line %zu, column %zu: '%c' is not a hex digit", line, column, bad);
            } else {
                problem = formatText("line %zu, column %zu: byte 0x%02X is not a hex digit", line, column, bad);
            }
            return false;
        }
        out.push_back((unsigned char)(high * 16 + low));
    }
    if (out.size() < 5) {
        problem = formatText(
            "line %zu: a record needs at least 5 bytes (length, address, type, checksum), this one "
            "has %zu",
            line, out.size());
        return false;
    }
    // The five extra bytes are length, two of address, type and checksum: a length byte of 0x10
    // needs 21 bytes in all. The parser relies on this equality when it reads `count` bytes of
    // payload.
    if (std::size_t(out[0]) + 5 != out.size()) {
        problem = formatText("line %zu: the record's length byte says %u data bytes, the line holds %zu", line, out[0],
                             out.size() - 5);
        return false;
    }
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < out.size(); ++i) sum += out[i];
    // The checksum brings the sum of the whole record to zero modulo 256. For 02 0000 04 0800 the
    // sum is 0x0E, so 0xF2 is expected; the outer mask turns 0x100 into 0 when the sum is already
    // a multiple of 256.
    const unsigned expected = (0x100 - (sum & 0xFF)) & 0xFF;
    if (out.back() != expected) {
        problem = formatText("line %zu: checksum error: the record's checksum is 0x%02X, its bytes give 0x%02X", line,
                             out.back(), expected);
        return false;
    }
    return true;
}

// Walks the text line by line, trims and decodes each record, and turns data records into pieces.
// Address records change `base` for the data records after them, so the order of records matters.
// It stops at the first fault; the flash limits are left to checkPlacement.
bool parseIntelHex(const unsigned char* data, std::size_t size, Parse& parse, std::string& problem) {
    parse.format = ImageFormat::IntelHex;
    // Two characters encode one byte, so half the file's size is enough for all the data.
    parse.decoded.reserve(size / 2);
    std::vector<unsigned char> record;
    // Until an address record sets it, data lands at its bare 16-bit offset, which checkPlacement
    // later refuses as below the application.
    uint32_t base = 0;
    // Also serves as the flag for "record seen": lines are numbered from 1, so 0 means none yet.
    std::size_t endOfFileLine = 0;
    std::size_t line = 0;
    for (std::size_t at = 0; at < size;) {
        ++line;
        std::size_t end = at;
        while (end < size && data[end] != '\n') ++end;
        std::size_t textEnd = end;
        while (textEnd > at && isBlank(data[textEnd - 1])) --textEnd;
        std::size_t textStart = at;
        while (textStart < textEnd && isBlank(data[textStart])) ++textStart;
        // Without a final newline this becomes size + 1, which still ends the loop.
        at = end + 1;
        // This comes before the end-of-file test, so blank lines after the last record are
        // accepted while any other text there is refused.
        if (textStart == textEnd) continue;  // blank lines carry nothing
        if (endOfFileLine != 0) {
            problem = formatText("line %zu: text after the end-of-file record on line %zu", line, endOfFileLine);
            return false;
        }
        if (data[textStart] != ':') {
            problem = formatText("line %zu: a record must start with ':'", line);
            return false;
        }
        if (!decodeHexRecord(data + textStart + 1, textEnd - textStart - 1, line, record, problem)) return false;

        // decodeHexRecord has ensured at least five bytes and a matching length byte, so these
        // fixed positions and the payload exist.
        const std::size_t count = record[0];
        const uint32_t offset = uint32_t(record[1]) << 8 | record[2];
        const int type = record[3];
        const unsigned char* payload = record.data() + 4;
        // Checks the fixed payload size of the non-data records, before their payload bytes are
        // used, and words the refusal.
        const auto needLength = [&](std::size_t wanted) {
            if (count == wanted) return true;
            problem = formatText("line %zu: a record of type %02X carries %zu data bytes, this one %zu", line, type,
                                 wanted, count);
            return false;
        };
        switch (type) {
            case HEX_DATA:
                if (count > 0) {
                    // The piece must be added before the bytes: decoded.size() is then still the
                    // index where this record's data will begin.
                    parse.pieces.push_back(Piece{uint64_t(base) + offset, parse.decoded.size(), count, line});
                    parse.decoded.insert(parse.decoded.end(), payload, payload + count);
                }
                break;
            case HEX_END_OF_FILE:
                if (!needLength(0)) return false;
                endOfFileLine = line;
                break;
            case HEX_EXTENDED_SEGMENT_ADDRESS:
                if (!needLength(2)) return false;
                // The payload is a segment number in units of 16 bytes: 10 00 gives 0x1000 << 4, a
                // base of 0x10000.
                base = (uint32_t(payload[0]) << 8 | payload[1]) << 4;
                break;
            case HEX_EXTENDED_LINEAR_ADDRESS:
                if (!needLength(2)) return false;
                // The payload is the upper half of the address: 08 00 gives 0x08000000, and a data
                // record at offset 0x5000 then lands at 0x08005000.
                base = (uint32_t(payload[0]) << 8 | payload[1]) << 16;
                break;
            case HEX_START_LINEAR_ADDRESS:
                // The entry point: the bootloader starts the application through its vector table instead.
                if (!needLength(4)) return false;
                break;
            default:
                problem =
                    formatText("line %zu: record type %02X is not read (only 00, 01, 02, 04 and 05 are)", line, type);
                return false;
        }
    }
    // Each record's checksum covers that record alone, so a file cut between two lines shows up
    // only through the missing end record.
    if (endOfFileLine == 0) {
        problem = formatText("no end-of-file record (type 01) after line %zu: the file may be cut short", line);
        return false;
    }
    // Set once the last byte has been added, when the buffer no longer moves.
    parse.source = parse.decoded.data();
    return true;
}

// --- ELF ------------------------------------------------------------------

constexpr unsigned char ELF_CLASS_32 = 1;
constexpr unsigned char ELF_DATA_LITTLE_ENDIAN = 1;
constexpr uint16_t ELF_MACHINE_ARM = 40;
constexpr uint32_t ELF_SEGMENT_LOAD = 1;
constexpr std::size_t ELF32_HEADER_SIZE = 52;
constexpr std::size_t ELF32_PROGRAM_HEADER_SIZE = 32;

// The ELF file and the image's vector table are little-endian, like the wire.
using wire::getLe16;
using wire::getLe32;

bool parseElf(const unsigned char* data, std::size_t size, Parse& parse, std::string& problem) {
    parse.format = ImageFormat::Elf;
    parse.source = data;
    if (size < 16) {
        problem = formatText("ELF header: cut short at %zu bytes", size);
        return false;
    }
    if (data[4] != ELF_CLASS_32) {
        problem = formatText("ELF header: class %u (%s), the drive takes 32-bit little-endian ARM", data[4],
                             data[4] == 2 ? "64-bit" : "unknown");
        return false;
    }
    if (data[5] != ELF_DATA_LITTLE_ENDIAN) {
        problem = formatText("ELF header: byte order %u (%s), the drive takes 32-bit little-endian ARM", data[5],
                             data[5] == 2 ? "big-endian" : "unknown");
        return false;
    }
    if (size < ELF32_HEADER_SIZE) {
        problem = formatText("ELF header: cut short at %zu bytes (it takes %zu)", size, ELF32_HEADER_SIZE);
        return false;
    }
    const uint16_t machine = getLe16(data + 18);
    if (machine != ELF_MACHINE_ARM) {
        problem = formatText("ELF header: machine %u, not ARM (%u): the file is for another processor", machine,
                             ELF_MACHINE_ARM);
        return false;
    }
    const uint64_t tableOffset = getLe32(data + 28);
    const uint64_t entrySize = getLe16(data + 42);
    const uint64_t entries = getLe16(data + 44);
    if (entries > 0 && entrySize < ELF32_PROGRAM_HEADER_SIZE) {
        problem = formatText("ELF header: program headers of %llu bytes, less than the %zu an entry takes",
                             (unsigned long long)entrySize, ELF32_PROGRAM_HEADER_SIZE);
        return false;
    }
    if (tableOffset + entrySize * entries > size) {
        problem = formatText(
            "ELF header: the program header table (%llu entries at offset %llu) runs past the end of "
            "the file (%zu bytes)",
            (unsigned long long)entries, (unsigned long long)tableOffset, size);
        return false;
    }
    for (uint64_t index = 0; index < entries; ++index) {
        const unsigned char* header = data + tableOffset + index * entrySize;
        if (getLe32(header) != ELF_SEGMENT_LOAD) continue;
        const uint64_t fileOffset = getLe32(header + 4);
        const uint64_t physicalAddress = getLe32(header + 12);
        const uint64_t fileSize = getLe32(header + 16);
        if (fileSize == 0) continue;  // memory only (.bss): nothing to flash
        if (fileOffset + fileSize > size) {
            problem = formatText("segment %llu: its %llu bytes at offset %llu run past the end of the file (%zu bytes)",
                                 (unsigned long long)index, (unsigned long long)fileSize,
                                 (unsigned long long)fileOffset, size);
            return false;
        }
        parse.pieces.push_back(Piece{physicalAddress, std::size_t(fileOffset), std::size_t(fileSize), index});
    }
    return true;
}

// --- Layout and checks -------------------------------------------------------

std::string beyondFlashProblem(const std::string& place, uint64_t lastAddress) {
    return formatText(
        "%s: data up to 0x%08llX reaches beyond the drive's flash, whose last byte is at 0x%08X (1 MiB from "
        "0x08000000, the first 20 KiB the bootloader's): the largest image is %zu bytes from 0x%08X",
        place.c_str(), (unsigned long long)lastAddress, DRIVE_FLASH_END - 1, MAX_IMAGE_SIZE, APPLICATION_START_ADDRESS);
}

bool checkPlacement(const Parse& parse, std::string& problem) {
    const Piece* lowest = nullptr;
    for (const Piece& piece : parse.pieces) {
        if (lowest == nullptr || piece.address < lowest->address) lowest = &piece;
        const uint64_t end = piece.address + piece.length;
        if (piece.address < APPLICATION_START_ADDRESS) {
            problem = formatText(
                "%s: data at 0x%08llX lies below 0x%08X, in the bootloader's region: a full-chip "
                "image? Give the application alone, linked for 0x%08X",
                placeOf(parse, piece).c_str(), (unsigned long long)piece.address, APPLICATION_START_ADDRESS,
                APPLICATION_START_ADDRESS);
            return false;
        }
        if (end > DRIVE_FLASH_END) {
            problem = beyondFlashProblem(placeOf(parse, piece), end - 1);
            return false;
        }
    }
    // The bootloader starts the application through the vector table at the
    // start address: an image whose data begins later would leave erased
    // flash there, which no force can make an application of.
    if (lowest != nullptr && lowest->address > APPLICATION_START_ADDRESS) {
        problem = formatText(
            "%s: the data begins at 0x%08llX, past the application's start address 0x%08X: an image linked "
            "for another address? Give the application linked for 0x%08X",
            placeOf(parse, *lowest).c_str(), (unsigned long long)lowest->address, APPLICATION_START_ADDRESS,
            APPLICATION_START_ADDRESS);
        return false;
    }
    return true;
}

// Lays the pieces into one image; a byte that two pieces give differently
// is refused, the same byte given twice is not.
bool layOut(const Parse& parse, std::vector<unsigned char>& bytes, std::string& problem) {
    // The image begins at the application's start even if the first piece lies higher: 16 bytes at
    // 0x08005100 give 272 bytes, the first 256 of them 0xFF.
    uint64_t end = APPLICATION_START_ADDRESS;
    for (const Piece& piece : parse.pieces) end = std::max(end, piece.address + piece.length);
    const std::size_t length = std::size_t(end - APPLICATION_START_ADDRESS);
    bytes.assign(length, 0xFF);
    // Which piece (index + 1) wrote each byte; 0 for none.
    std::vector<uint32_t> writer(parse.pieces.size() > 1 ? length : 0, 0);
    for (std::size_t index = 0; index < parse.pieces.size(); ++index) {
        const Piece& piece = parse.pieces[index];
        const std::size_t at = std::size_t(piece.address - APPLICATION_START_ADDRESS);
        const unsigned char* from = parse.source + piece.offset;
        // A lone piece cannot overlap anything, so it is copied whole and the four bytes of
        // bookkeeping per image byte are spared.
        if (writer.empty()) {
            std::memcpy(bytes.data() + at, from, piece.length);
            continue;
        }
        for (std::size_t i = 0; i < piece.length; ++i) {
            const uint32_t earlier = writer[at + i];
            // The writer has to be consulted as well as the byte: an untouched 0xFF is filler, and
            // data that differs from it is no conflict.
            if (earlier != 0 && bytes[at + i] != from[i]) {
                problem = formatText("%s and %s overlap and disagree at 0x%08llX (0x%02X against 0x%02X)",
                                     placeOf(parse, parse.pieces[earlier - 1]).c_str(), placeOf(parse, piece).c_str(),
                                     static_cast<unsigned long long>(piece.address) + i, bytes[at + i], from[i]);
                return false;
            }
            bytes[at + i] = from[i];
            // The latest piece takes over the byte even when it repeats the value, so a later
            // conflict names the most recent writer.
            writer[at + i] = uint32_t(index + 1);
        }
    }
    return true;
}

// The words of the core's exception table that the check reads: the initial
// stack pointer (word 0), then the handlers. The reserved words (7 to 10, 13)
// are left alone: some vendors keep a checksum there.
constexpr std::size_t VECTOR_WORDS_CHECKED = 16;
struct HandlerVector {
    std::size_t word;
    const char* name;
};
constexpr HandlerVector HANDLER_VECTORS[] = {
    {2, "NMI handler"},           {3, "HardFault handler"},  {4, "MemManage handler"},
    {5, "BusFault handler"},      {6, "UsageFault handler"}, {11, "SVCall handler"},
    {12, "DebugMonitor handler"}, {14, "PendSV handler"},    {15, "SysTick handler"}};

// An application linked for the start address begins with its vector table:
// the initial stack pointer, in SRAM, then the reset handler, a Thumb (odd)
// address inside the image, and the other handlers, each such an address or
// 0 (unused). An image cut short keeps its first words but loses the code
// they point to, so every handler counts, and every word read must lie inside
// the image. Empty when it is an application's.
std::string vectorTableProblem(const std::vector<unsigned char>& bytes) {
    if (bytes.size() < VECTOR_WORDS_CHECKED * 4) {
        return formatText(
            "at 0x%08X: not an application's vector table: the image holds %zu bytes, too few for the %zu words "
            "of the core's exception vectors",
            APPLICATION_START_ADDRESS, bytes.size(), VECTOR_WORDS_CHECKED);
    }
    const uint32_t stackPointer = getLe32(bytes.data());
    const uint64_t imageEnd = uint64_t(APPLICATION_START_ADDRESS) + bytes.size();
    const auto insideImage = [&](uint32_t address) {
        return (address & 1) != 0 && address >= APPLICATION_START_ADDRESS && address < imageEnd;
    };
    if (stackPointer < SRAM_START || stackPointer > SRAM_LAST) {
        return formatText(
            "at 0x%08X: not an application's vector table: the initial stack pointer (first word) is "
            "0x%08X, not in SRAM (0x%08X to 0x%08X)",
            APPLICATION_START_ADDRESS, stackPointer, SRAM_START, SRAM_LAST);
    }
    const uint32_t resetHandler = getLe32(bytes.data() + 4);
    if (!insideImage(resetHandler)) {
        return formatText(
            "at 0x%08X: not an application's vector table: the reset handler (second word) is 0x%08X, "
            "not an odd address inside the image (0x%08X to 0x%08llX)",
            APPLICATION_START_ADDRESS + 4, resetHandler, APPLICATION_START_ADDRESS, (unsigned long long)(imageEnd - 1));
    }
    for (const HandlerVector& vector : HANDLER_VECTORS) {
        const uint32_t handler = getLe32(bytes.data() + 4 * vector.word);
        if (handler == 0 || insideImage(handler)) continue;
        return formatText(
            "at 0x%08zX: not an application's vector table: the %s (word %zu) is 0x%08X, neither 0 (unused) nor "
            "an odd address inside the image (0x%08X to 0x%08llX)",
            APPLICATION_START_ADDRESS + 4 * vector.word, vector.name, vector.word, handler, APPLICATION_START_ADDRESS,
            (unsigned long long)(imageEnd - 1));
    }
    return {};
}

// A raw binary, as far as its first bytes tell: neither ELF nor text that
// could be Intel HEX or S-records. Only then does the flash bound its file.
bool headIsRawBinary(const unsigned char* head, std::size_t length, uint64_t fileSize) {
    if (isElf(head, length)) return false;
    const std::size_t mark = byteOrderMarkLength(head, length);
    const unsigned char* text = head + mark;
    const std::size_t textLength = length - mark;
    if (looksLikeIntelHex(text, textLength) || looksLikeSRecords(text, textLength)) return false;
    // Nothing but blanks so far: the text may begin further on.
    return !(skipBlanks(text, textLength, 0) == textLength && length < fileSize);
}

// Refuses a file larger than any image file can be, from its size and first bytes.
std::string fileSizeProblem(const unsigned char* head, std::size_t length, uint64_t fileSize) {
    if (headIsRawBinary(head, length, fileSize) && fileSize > MAX_IMAGE_SIZE)
        return beyondFlashProblem("the raw binary", APPLICATION_START_ADDRESS + fileSize - 1);
    if (fileSize > MAX_IMAGE_FILE_SIZE) {
        return formatText("the file holds %llu bytes, more than the %zu (64 MiB) an image file may hold",
                          (unsigned long long)fileSize, MAX_IMAGE_FILE_SIZE);
    }
    return {};
}

// --- Reading a file that stands still ------------------------------------------

// What a look at the open file tells of its contents.
struct FileState {
    off_t size = 0;
    timespec modified{};
    timespec changed{};
};

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool sameState(const FileState& a, const FileState& b) {
    return a.size == b.size && sameTime(a.modified, b.modified) && sameTime(a.changed, b.changed);
}

FileState stateOf(const struct stat& status) { return FileState{status.st_size, status.st_mtim, status.st_ctim}; }

const char* kindOfFile(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

int64_t nanosecondsOf(const timespec& time) { return int64_t(time.tv_sec) * 1000000000 + time.tv_nsec; }

int64_t nowNs(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return nanosecondsOf(now);
}

// Closes the descriptor on every way out.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Reads on until the end of the file, or until `data` holds `limit` bytes.
// 0 or the read's errno.
int readUpTo(int fd, std::size_t limit, std::vector<unsigned char>& data) {
    unsigned char block[65536];
    while (data.size() < limit) {
        const ssize_t got = ::read(fd, block, std::min(sizeof block, limit - data.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) break;
        data.insert(data.end(), block, block + got);
    }
    return 0;
}

std::string changedProblem(const char* when, const FileState& before, const FileState& now) {
    return formatText(
        "the file changed %s (%lld bytes before, %lld after): is it still being written? Flash it once it is "
        "complete",
        when, (long long)before.size, (long long)now.size);
}

// Watches a raw binary until it has stood still for the settling time since
// it last changed (at most that long from now, should its time lie ahead).
// The change time is the wall clock's; the wait is measured on the monotonic
// one, so that a clock set back cannot stretch it. Empty when it did not
// change; else the problem.
std::string settleProblem(int fd, const FileState& read, const ImageFileWatch& watch, int& look) {
    constexpr int64_t LOOK_EVERY_NS = 10000000;
    const int64_t changedAgoNs = std::max<int64_t>(0, nowNs(CLOCK_REALTIME) - nanosecondsOf(read.changed));
    const int64_t startNs = nowNs(CLOCK_MONOTONIC);
    const int64_t untilNs = startNs + watch.settleNs - changedAgoNs;
    for (int64_t atNs = startNs; atNs < untilNs; atNs = nowNs(CLOCK_MONOTONIC)) {
        const int64_t sleepNs = std::min(LOOK_EVERY_NS, untilNs - atNs);
        const timespec pause{time_t(sleepNs / 1000000000), long(sleepNs % 1000000000)};
        nanosleep(&pause, nullptr);
        if (watch.beforeLook) watch.beforeLook(++look);
        struct stat status {};
        if (::fstat(fd, &status) != 0) return formatText("cannot read the file: %s", std::strerror(errno));
        const FileState now = stateOf(status);
        if (!sameState(read, now)) {
            const long long afterMs = (long long)((nowNs(CLOCK_MONOTONIC) - startNs) / 1000000);
            return changedProblem(formatText("%lld ms after it was read", afterMs).c_str(), read, now);
        }
    }
    return {};
}

}  // namespace

const char* imageFormatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::IntelHex: return "Intel HEX";
        case ImageFormat::Elf: return "ELF";
        case ImageFormat::RawBinary: break;
    }
    return "raw binary";
}

bool parseFirmwareImage(const std::string& name, const unsigned char* data, std::size_t size, bool force,
                        FirmwareImage& image, std::string& error) {
    const auto refuse = [&](const std::string& problem) {
        error = name + ": " + problem;
        return false;
    };
    if (size == 0) return refuse("the file is empty");

    Parse parse;
    std::string problem;
    const std::size_t mark = byteOrderMarkLength(data, size);
    const unsigned char* text = data + mark;
    const std::size_t textSize = size - mark;
    if (isElf(data, size)) {
        if (!parseElf(data, size, parse, problem)) return refuse(problem);
    } else if (looksLikeIntelHex(text, textSize)) {
        if (!parseIntelHex(text, textSize, parse, problem)) return refuse(problem);
    } else if (looksLikeSRecords(text, textSize)) {
        return refuse("line 1: an S-record file, which is not read: give a raw binary, Intel HEX or ELF file");
    } else {
        parse.format = ImageFormat::RawBinary;
        parse.source = data;
        parse.pieces.push_back(Piece{APPLICATION_START_ADDRESS, 0, size, 0});
    }
    if (parse.pieces.empty()) {
        return refuse(parse.format == ImageFormat::Elf ? "no loadable segment holds data"
                                                       : "no data record: the file holds no image");
    }
    if (!checkPlacement(parse, problem)) return refuse(problem);

    FirmwareImage result;
    result.format = parse.format;
    if (!layOut(parse, result.bytes, problem)) return refuse(problem);
    const std::string vectors = vectorTableProblem(result.bytes);
    if (!vectors.empty()) {
        if (!force) return refuse(vectors);
        result.warning = name + ": " + vectors;
    }
    image = std::move(result);
    return true;
}

bool readFirmwareImage(const std::string& path, bool force, FirmwareImage& image, std::string& error) {
    return readFirmwareImage(path, force, image, error, ImageFileWatch());
}

bool readFirmwareImage(const std::string& path, bool force, FirmwareImage& image, std::string& error,
                       const ImageFileWatch& watch) {
    const auto refuse = [&](const std::string& problem) {
        error = path + ": " + problem;
        return false;
    };
    const auto cannotRead = [&](int code) {
        return refuse(std::string("cannot read the file: ") + std::strerror(code));
    };
    // Non-blocking: opening a FIFO would wait for a writer. A regular file's
    // reads do not mind.
    const OpenFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.fd() < 0) return cannotRead(errno);
    struct stat status {};
    if (::fstat(file.fd(), &status) != 0) return cannotRead(errno);
    if (S_ISDIR(status.st_mode)) return cannotRead(EISDIR);
    if (!S_ISREG(status.st_mode))
        return refuse(std::string(kindOfFile(status.st_mode)) + ", not a regular file: give the image file itself");
    const FileState opened = stateOf(status);

    std::vector<unsigned char> data;
    const std::size_t headLength = std::size_t(std::min<off_t>(opened.size, 4096));
    if (int code = readUpTo(file.fd(), headLength, data)) return cannotRead(code);
    const std::string tooLarge = fileSizeProblem(data.data(), data.size(), uint64_t(opened.size));
    if (!tooLarge.empty()) return refuse(tooLarge);
    data.reserve(std::size_t(opened.size) + 1);
    // One byte more than the file held when it was opened shows that it grew.
    if (int code = readUpTo(file.fd(), std::size_t(opened.size) + 1, data)) return cannotRead(code);

    int look = 0;
    if (watch.beforeLook) watch.beforeLook(look);
    if (::fstat(file.fd(), &status) != 0) return cannotRead(errno);
    const FileState read = stateOf(status);
    if (data.size() != std::size_t(opened.size) || !sameState(opened, read))
        return refuse(changedProblem("while it was read", opened, read));

    FirmwareImage parsed;
    if (!parseFirmwareImage(path, data.data(), data.size(), force, parsed, error)) return false;
    if (parsed.format == ImageFormat::RawBinary) {
        const std::string changed = settleProblem(file.fd(), read, watch, look);
        if (!changed.empty()) return refuse(changed);
    }
    image = std::move(parsed);
    return true;
}

}  // namespace orv
