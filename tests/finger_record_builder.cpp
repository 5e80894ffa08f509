/*
 * Writes finger minutiae records as bytes, high byte first, and supplies minutiae to fill them.
 * The views go into a separate body first, because the header in front of them states the length
 * of the whole record. Values are narrowed to their field's width without a check.
 */
#include "tests/finger_record_builder.h"

namespace velquist {
namespace test {
namespace {

void Put16(std::vector<uint8_t>& b, uint32_t v) { b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v)); }
void Put32(std::vector<uint8_t>& b, uint32_t v) { Put16(b, v >> 16), Put16(b, v & 0xFFFF); }

}  // namespace

std::vector<uint8_t> Finger_Record(const std::vector<View>& views, const Header& h) {
    std::vector<uint8_t> body;
    for (const View& v : views) {
        body.push_back(uint8_t(v.position));
        body.push_back(uint8_t(v.view_number << 4 | v.impression));
        body.push_back(uint8_t(v.quality));
        body.push_back(uint8_t(v.minutiae.size()));
        for (const RawM& m : v.minutiae) {
            // Type fills the top two bits and x the low 14: type 1 at x 20 gives 0x4014. An x of
            // 16384 or more would run into the type.
            Put16(body, uint32_t(m.type) << 14 | uint32_t(m.x));
            Put16(body, uint32_t(m.y));
            body.push_back(uint8_t(m.angle));
            body.push_back(uint8_t(m.quality));
        }
        Put16(body, uint32_t(v.extended.size()));
        body.insert(body.end(), v.extended.begin(), v.extended.end());
    }
    // ISO has 8 bytes of magic and version, 4 of length and 12 from the capture equipment on. ANSI
    // adds a 4-byte product identifier, with a length of 2 or 6 bytes.
    const int header = !h.ansi ? 24 : h.ansi_long_length ? 30 : 26;
    const uint32_t length = uint32_t(header + body.size());
    std::vector<uint8_t> b = {'F', 'M', 'R', 0, ' ', '2', '0', 0};
    if (!h.ansi) {
        Put32(b, length);
    } else {
        // A zero word stands where the short length would be, announcing the 32-bit one.
        if (h.ansi_long_length) Put16(b, 0), Put32(b, length);
        else Put16(b, length);
        Put32(b, 0x00330001);   // product identifier
    }
    Put16(b, 0x1005);   // capture equipment
    Put16(b, uint32_t(h.width)), Put16(b, uint32_t(h.height));
    Put16(b, uint32_t(h.x_resolution)), Put16(b, uint32_t(h.y_resolution));
    b.push_back(uint8_t(views.size()));
    b.push_back(0);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

std::vector<RawM> Spread(int n, int quality) {
    std::vector<RawM> out;
    for (int j = 0; j < n; ++j) out.push_back({1 + j % 2, 20 + (37 * j) % 260, 30 + (53 * j) % 340, (29 * j) % 256, quality});
    return out;
}

}  // namespace test
}  // namespace velquist
