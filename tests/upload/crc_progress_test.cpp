// Page CRC and progress bar, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tessel/uploader.h"

namespace {

// Straight from the catalogued parameters, bit by bit, sharing nothing with
// the table-driven code under test.
uint32_t bitwiseCrc32Mpeg2(const std::vector<uint8_t>& bytes) {
    // CRC-32/MPEG-2 starts with all ones, takes each byte from its top bit down, and applies no
    // final XOR.
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t byte : bytes) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool in = ((byte >> bit) & 1) != 0;
            const bool top = (crc & 0x80000000u) != 0;
            crc <<= 1;
            // Subtracts the polynomial when the incoming bit differs from the bit just shifted
            // out, which is the XOR of the two.
            if (in != top) crc ^= 0x04C11DB7u;
        }
    }
    return crc;
}

uint32_t crcOf(std::vector<uint8_t> bytes) { return orv::CalcCRC(bytes.data(), unsigned(bytes.size())); }

std::string progressOutput(double fraction) {
    std::ostringstream captured;
    std::streambuf* saved = std::cout.rdbuf(captured.rdbuf());
    orv::printProgress(fraction);
    // The old buffer goes back before `captured` leaves scope, or std::cout would point at a
    // destroyed stream.
    std::cout.rdbuf(saved);
    return captured.str();
}

std::string bar(int filled) { return std::string(size_t(filled), '|') + std::string(size_t(60 - filled), ' '); }

}  // namespace

TEST(CalcCRC, CatalogueValues) {
    const std::string digits = "123456789";
    EXPECT_EQ(crcOf({digits.begin(), digits.end()}), 0x0376E6E7u);
    // With no input the start value comes back unchanged, as there is no final XOR.
    EXPECT_EQ(orv::CalcCRC(nullptr, 0), 0xFFFFFFFFu);
    EXPECT_EQ(crcOf(std::vector<uint8_t>(2048, 0)), 0x86A2E870u);
}

TEST(CalcCRC, TableEndsMatchPolynomial) {
    // With the register's start value cancelled, one byte's CRC exposes its
    // table entry: CRC(b) = (0xFFFFFFFF << 8) ^ table[0xFF ^ b].
    auto entry = [](uint8_t index) {
        // The register's top byte starts as 0xFF, so the byte 0xFF ^ index selects the entry
        // `index`: for entry 1 the byte is 0xFE, and 0xFF ^ 0xFE is 1.
        uint8_t byte = uint8_t(0xFF ^ index);
        return orv::CalcCRC(&byte, 1) ^ 0xFFFFFF00u;
    };
    EXPECT_EQ(entry(0), 0x00000000u);
    EXPECT_EQ(entry(1), 0x04C11DB7u);
    EXPECT_EQ(entry(2), 0x09823B6Eu);
    EXPECT_EQ(entry(3), 0x0D4326D9u);
    EXPECT_EQ(entry(255), 0xB1F740B4u);
}

TEST(CalcCRC, AgreesWithBitwiseComputation) {
    std::vector<uint8_t> page(2048);
    uint32_t state = 12345;
    for (uint8_t& byte : page) {
        // A fixed seed gives the same page on every run. The byte comes from bits 16 to 23,
        // because the low bits of such a generator repeat after short periods.
        state = state * 1103515245u + 12345u;
        byte = uint8_t(state >> 16);
    }
    for (size_t length : {size_t(1), size_t(63), size_t(1664), size_t(2048)}) {
        std::vector<uint8_t> part(page.begin(), page.begin() + long(length));
        EXPECT_EQ(crcOf(part), bitwiseCrc32Mpeg2(part)) << "length " << length;
    }
}

// Both figures are truncated: 35/36 is 0.972, which gives 58 bars (58.3) and 97%. Only the
// fraction 1.0 ends the line with \r\n.
TEST(PrintProgress, ExactLines) {
    struct Case {
        double fraction;
        std::string expected;
    } cases[] = {
        {1.0 / 36, "\r[TESSEL]   2% [" + bar(1) + "] Downloading... "},
        {18.0 / 36, "\r[TESSEL]  50% [" + bar(30) + "] Downloading... "},
        {35.0 / 36, "\r[TESSEL]  97% [" + bar(58) + "] Downloading... "},
        {1.0, "\r[TESSEL] 100% [" + bar(60) + "] Downloading... \r\n"},
        // 0.29 * 100 lies just below 29 and is truncated.
        {29.0 / 100, "\r[TESSEL]  28% [" + bar(17) + "] Downloading... "},
    };
    for (const Case& c : cases) EXPECT_EQ(progressOutput(c.fraction), c.expected) << c.fraction;
}
