// The wire module without a transport: byte order and, row by row, the exact
// bytes of every frame it builds and what it reads from every reply.
#include "tessel/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::string hex(const uint8_t* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        if (i > 0) text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}
std::string hex(const Bytes& bytes) { return hex(bytes.data(), bytes.size()); }

TEST(WireByteOrder, PutsTheLowByteFirst) {
    struct Row {
        const char* name;
        uint32_t value;
        int width;
        Bytes expected;
    };
    const Row rows[] = {
        {"highest drive id", 2047, 2, {0xFF, 0x07}},
        {"drive id 100", 100, 2, {0x64, 0x00}},
        {"16-bit all ones", 0xFFFF, 2, {0xFF, 0xFF}},
        {"start address", 0x08005000, 4, {0x00, 0x50, 0x00, 0x08}},
        {"8 Mbit/s in bit/s", 8000000, 4, {0x00, 0x12, 0x7A, 0x00}},
        {"32-bit high bit", 0x80000001u, 4, {0x01, 0x00, 0x00, 0x80}},
    };
    for (const Row& row : rows) {
        uint8_t bytes[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        if (row.width == 2) orv::wire::putLe16(bytes, uint16_t(row.value));
        else orv::wire::putLe32(bytes, row.value);
        EXPECT_EQ(hex(bytes, size_t(row.width)), hex(row.expected)) << row.name;
        // Nothing written past the field.
        for (int i = row.width; i < 4; ++i) EXPECT_EQ(bytes[i], 0xEE) << row.name;
    }
}

// The link's buffers are plain char, signed on x86-64: a byte 0x80 or above
// must not sign-extend into the bits above it.
TEST(WireByteOrder, ReadsCharBuffersWithoutSignExtension) {
    const char id[2] = {char(0xFF), char(0x07)};
    EXPECT_EQ(orv::wire::getLe16(id), 2047);
    const char high[2] = {char(0x80), char(0xFF)};
    EXPECT_EQ(orv::wire::getLe16(high), 0xFF80);
    const char word[4] = {char(0xF0), char(0x81), char(0x92), char(0xA3)};
    EXPECT_EQ(orv::wire::getLe32(word), 0xA39281F0u);
}

TEST(WireByteOrder, FloatsTravelAsTheirBitsLowByteFirst) {
    uint8_t bytes[4] = {};
    orv::wire::putLeFloat(bytes, 1.0f);
    EXPECT_EQ(hex(bytes, 4), "00 00 80 3f");
    orv::wire::putLeFloat(bytes, -2.5f);
    EXPECT_EQ(hex(bytes, 4), "00 00 20 c0");
    EXPECT_EQ(orv::wire::getLeFloat(bytes), -2.5f);
}

}  // namespace
