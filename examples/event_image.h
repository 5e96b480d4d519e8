/*
 * EventImage keeps one palette index per pixel, zero (the first palette entry) until an event
 * lands there, and add overwrites it so the last event at a pixel decides its colour. savePng
 * turns the pixels into PNG scanlines, wraps them in a zlib stream of stored blocks, and writes
 * the PNG signature followed by IHDR, PLTE, IDAT and IEND chunks, each framed by chunk with its
 * length and CRC. Nothing is cached between calls, so savePng may be called again after further
 * adds.
 */
#pragma once

// A picture of accumulated events for the examples: grey where nothing
// happened, white where the last event was ON, blue where it was OFF, saved
// as a PNG without any image library (uncompressed deflate blocks).

#include <quorvix/base/define/event_types.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace example {

class EventImage {
public:
    EventImage(uint16_t width, uint16_t height) : width_(width), height_(height), pixels_(size_t(width) * height) {}

    void add(const quorvix::Event2D* first, const quorvix::Event2D* last) {
        for (const quorvix::Event2D* e = first; e != last; ++e) {
            // Events outside the picture are skipped instead of being written past the buffer; an
            // ON then an OFF at one pixel leaves index 2 there.
            if (e->x < width_ && e->y < height_) pixels_[size_t(e->y) * width_ + e->x] = e->polarity ? kOn : kOff;
        }
    }

    bool savePng(const std::string& path) const {
        std::vector<uint8_t> raw;  // each row: filter byte 0, then palette indexes
        // Each scanline is its filter byte plus width indexes, so 1280 x 720 takes 1281 * 720
        // bytes.
        raw.reserve((size_t(width_) + 1) * height_);
        for (size_t y = 0; y < height_; ++y) {
            raw.push_back(0);
            raw.insert(raw.end(), pixels_.begin() + y * width_, pixels_.begin() + (y + 1) * width_);
        }
        std::vector<uint8_t> header;
        put32(header, width_);
        put32(header, height_);
        header.insert(header.end(), {8, 3, 0, 0, 0});  // 8-bit palette indexes, no interlace
        const std::vector<uint8_t> palette = {0x80, 0x80, 0x80, 0xFF, 0xFF, 0xFF, 0x20, 0x40, 0xC0};

        std::ofstream out(path, std::ios::binary);
        out.write("\x89PNG\r\n\x1a\n", 8);
        chunk(out, "IHDR", header);
        chunk(out, "PLTE", palette);
        chunk(out, "IDAT", storedZlib(raw));
        chunk(out, "IEND", {});
        // Writes to a stream that failed to open do nothing and leave it failed, so an unwritable
        // path also makes this false.
        return static_cast<bool>(out.flush());
    }

private:
    static constexpr uint8_t kOn = 1;
    static constexpr uint8_t kOff = 2;

    // PNG stores every integer big-endian: 1280 becomes 00 00 05 00.
    static void put32(std::vector<uint8_t>& out, uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
    }

    // The table is built once, on first use; the caller inverts the result, as chunk does.
    static uint32_t crc32(const uint8_t* data, size_t n, uint32_t crc = 0xFFFFFFFFu) {
        static const std::array<uint32_t, 256> table = [] {
            std::array<uint32_t, 256> t{};
            for (uint32_t i = 0; i < 256; ++i) {
                uint32_t c = i;
                for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
                t[i] = c;
            }
            return t;
        }();
        for (size_t i = 0; i < n; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
        return crc;
    }

    // The zlib stream of data in stored blocks of at most 65535 bytes.
    static std::vector<uint8_t> storedZlib(const std::vector<uint8_t>& data) {
        std::vector<uint8_t> out = {0x78, 0x01};
        size_t at = 0;
        do {
            // The do loop emits at least one block, so empty data still yields one final empty
            // block.
            const size_t n = std::min<size_t>(65535, data.size() - at);
            // The block header byte marks only the last block as final.
            out.push_back(at + n == data.size() ? 1 : 0);
            // The block length, little-endian, followed by its ones' complement.
            out.insert(out.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(~n), uint8_t(~n >> 8)});
            out.insert(out.end(), data.begin() + at, data.begin() + at + n);
            at += n;
        } while (at < data.size());
        // The Adler-32 checksum of the uncompressed data, which zlib puts big-endian after the
        // blocks.
        uint32_t a = 1, b = 0;
        for (uint8_t byte : data) {
            a = (a + byte) % 65521;
            b = (b + a) % 65521;
        }
        put32(out, (b << 16) | a);
        return out;
    }

    static void chunk(std::ofstream& out, const char type[5], const std::vector<uint8_t>& data) {
        std::vector<uint8_t> bytes;
        put32(bytes, static_cast<uint32_t>(data.size()));
        bytes.insert(bytes.end(), type, type + 4);
        bytes.insert(bytes.end(), data.begin(), data.end());
        // The CRC covers the type and the data but not the length, hence the offset of 4.
        put32(bytes, crc32(bytes.data() + 4, bytes.size() - 4) ^ 0xFFFFFFFFu);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    uint16_t width_;
    uint16_t height_;
    std::vector<uint8_t> pixels_;  // palette index per pixel
};

}  // namespace example
