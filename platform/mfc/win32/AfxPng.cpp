// A small PNG writer for the sheet's pictures: 8-bit RGB, no filter, deflate in stored blocks, so
// nothing beyond the standard library is needed.
#include "AfxInternal.h"

#include <cstdio>
#include <memory>

#include "platform/kit/TextPath.h"

namespace {

uint32_t Crc32(const unsigned char* p, size_t n, uint32_t crc = 0) {
    static uint32_t table[256];
    static bool made = false;
    if (!made) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        made = true;
    }
    crc = ~crc;
    for (size_t i = 0; i < n; ++i)
        crc = table[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
    return ~crc;
}

void PutBig32(std::vector<unsigned char>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>((v >> shift) & 0xFFu));
}

void PutChunk(std::vector<unsigned char>& out, const char type[4], const std::vector<unsigned char>& data) {
    PutBig32(out, uint32_t(data.size()));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    PutBig32(out, Crc32(&out[start], out.size() - start));
}

} // namespace

namespace afxw {

bool WritePng(const char* path, const unsigned char* bgra, int width, int height) {
    if (!path || !bgra || width <= 0 || height <= 0) return false;
    // The picture's rows, each with filter byte 0, as RGB.
    const size_t rowBytes = size_t(width) * 3 + 1;
    std::vector<unsigned char> raw(rowBytes * size_t(height));
    for (size_t y = 0; y < size_t(height); ++y) {
        unsigned char* row = &raw[y * rowBytes];
        row[0] = 0;
        const unsigned char* src = bgra + y * size_t(width) * 4;
        for (size_t x = 0; x < size_t(width); ++x) {
            row[1 + 3 * x] = src[4 * x + 2];
            row[2 + 3 * x] = src[4 * x + 1];
            row[3 + 3 * x] = src[4 * x];
        }
    }
    // zlib stream: header, stored blocks of at most 65535 bytes, Adler-32 of the raw data.
    std::vector<unsigned char> z = {0x78, 0x01};
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521u;
        b = (b + a) % 65521u;
    }
    for (size_t at = 0; at < raw.size() || at == 0;) {
        const size_t n = std::min<size_t>(65535, raw.size() - at);
        const bool last = at + n >= raw.size();
        z.push_back(last ? 1 : 0);
        z.push_back(static_cast<unsigned char>(n & 0xFFu));
        z.push_back(static_cast<unsigned char>(n >> 8));
        z.push_back(static_cast<unsigned char>(~n & 0xFFu));
        z.push_back(static_cast<unsigned char>((~n >> 8) & 0xFFu));
        z.insert(z.end(), raw.begin() + std::ptrdiff_t(at), raw.begin() + std::ptrdiff_t(at + n));
        at += n;
        if (last) break;
    }
    PutBig32(z, (b << 16) | a);

    std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<unsigned char> ihdr;
    PutBig32(ihdr, uint32_t(width));
    PutBig32(ihdr, uint32_t(height));
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0}); // 8 bits, RGB, deflate, no filter method, no interlace
    PutChunk(png, "IHDR", ihdr);
    PutChunk(png, "IDAT", z);
    PutChunk(png, "IEND", {});

    std::unique_ptr<FILE, int (*)(FILE*)> f(_wfopen(halvex::PathFromText(path).c_str(), L"wb"), &std::fclose);
    if (!f) return false;
    const bool written = std::fwrite(png.data(), 1, png.size(), f.get()) == png.size();
    return std::fclose(f.release()) == 0 && written;
}

} // namespace afxw
