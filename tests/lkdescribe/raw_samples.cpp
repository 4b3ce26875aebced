#include "raw_samples.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace lk::lkdescribe::test {
namespace {

std::string le16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
std::string be16(unsigned v) { return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }
std::string be32(std::uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }
std::string be64(std::uint64_t v) {
  return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v));
}

// One entry of a little-endian TIFF directory, its value already encoded.
struct Entry {
  unsigned tag;
  unsigned type;  // 2 ASCII, 3 SHORT, 4 LONG, 7 UNDEFINED, 13 IFD
  std::uint32_t count;
  std::string value;
};
Entry ascii(unsigned tag, const std::string& text) {
  return {tag, 2, static_cast<std::uint32_t>(text.size() + 1), text + '\0'};
}
Entry shorts(unsigned tag, std::vector<unsigned> values) {
  std::string v;
  for (unsigned x : values) v += le16(x);
  return {tag, 3, static_cast<std::uint32_t>(values.size()), v};
}
Entry longValue(unsigned tag, std::uint32_t value, unsigned type = 4) { return {tag, type, 1, le32(value)}; }
Entry bytes(unsigned tag, const std::string& data) {
  return {tag, 7, static_cast<std::uint32_t>(data.size()), data};
}

// Gives the entry with this tag a new LONG value.
void setLong(std::vector<Entry>& entries, unsigned tag, std::uint32_t value) {
  for (Entry& e : entries) {
    if (e.tag == tag) e = longValue(tag, value);
  }
}

// A directory that will sit at offset `at` (as its offsets count), followed by
// the values too long for their entries.
std::string directory(std::vector<Entry> entries, std::uint32_t at) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  std::string head = le16(static_cast<unsigned>(entries.size()));
  std::string extra;
  const std::uint32_t extraAt = at + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
  for (const Entry& e : entries) {
    head += le16(e.tag) + le16(e.type) + le32(e.count);
    if (e.value.size() <= 4) {
      head += e.value + std::string(4 - e.value.size(), '\0');
    } else {
      head += le32(extraAt + static_cast<std::uint32_t>(extra.size()));
      extra += e.value;
      if (extra.size() % 2) extra += '\0';
    }
  }
  return head + le32(0) + extra;
}

// A TIFF stream of its own holding one directory.
std::string tiff(std::vector<Entry> entries) {
  return std::string("II*\0", 4) + le32(8) + directory(std::move(entries), 8);
}

std::string padTo(std::string s, std::size_t size) {
  if (s.size() < size) s.resize(size, '\0');
  return s;
}
// Sensor data is written up to this size: the samples of sensors far beyond
// any camera's stay small, and are expected to be refused from their headers.
constexpr std::size_t kMaxSensorBytes = 1 << 20;

std::uint32_t alignUp(std::size_t n, std::uint32_t to) { return static_cast<std::uint32_t>((n + to - 1) / to * to); }

// Red cells lit in the left half, blue cells in the right, green low: an RGGB
// mosaic of 12-bit values, 16 bits each, little-endian.
std::string mosaic(const RawSample& s) {
  std::string out;
  for (int y = 0; y < s.height && out.size() < kMaxSensorBytes; ++y) {
    for (int x = 0; x < s.width; ++x) {
      const bool left = x < s.width / 2;
      const int cell = (y % 2) * 2 + x % 2;  // 0 red, 1 and 2 green, 3 blue
      unsigned v = 300;
      if (cell == 0) v = left ? 3500 : 200;
      if (cell == 3) v = left ? 200 : 3500;
      out += le16(v);
    }
  }
  return out;
}

// Olympus: a TIFF variant; the rendering sits in the maker note's camera
// settings, its offsets counted from the maker note's start.
std::string makeOrf(const RawSample& s) {
  std::string makerNote;
  if (!s.preview.empty()) {
    const std::uint32_t settingsAt = 12 + 18;  // after the header and a one-entry directory
    const std::uint32_t previewAt = settingsAt + 2 + 3 * 12 + 4;
    makerNote = std::string("OLYMPUS\0II\x03\0", 12) + directory({longValue(0x2020, settingsAt, 13)}, 12) +
                directory({longValue(0x100, 1), longValue(0x101, previewAt),
                           longValue(0x102, static_cast<std::uint32_t>(s.preview.size()))},
                          settingsAt) +
                s.preview;
  }
  std::vector<Entry> ifd0 = {longValue(254, 0),
                             longValue(256, s.width),
                             longValue(257, s.height),
                             shorts(258, {12}),
                             shorts(259, {1}),
                             shorts(262, {32803}),
                             ascii(271, "OLYMPUS IMAGING CORP."),
                             ascii(272, "E-M10"),
                             longValue(273, 0),
                             shorts(274, {static_cast<unsigned>(s.orientation)}),
                             shorts(277, {1}),
                             longValue(278, s.height),
                             longValue(279, 0),
                             longValue(0x8769, 0)};
  // Flat mid-grey cells, 16 bits each.
  std::string sensor;
  const std::size_t cells = std::min(static_cast<std::size_t>(s.width) * s.height, kMaxSensorBytes / 2);
  for (std::size_t i = 0; i < cells; ++i) sensor += le16(300);
  // The directory's size does not depend on the offsets it holds.
  const std::uint32_t exifAt = alignUp(8 + directory(ifd0, 8).size(), 16);
  std::vector<Entry> exifEntries;
  if (!makerNote.empty()) exifEntries.push_back(bytes(0x927C, makerNote));
  const std::string exif = directory(exifEntries, exifAt);
  const std::uint32_t sensorAt = alignUp(exifAt + exif.size(), 4096);
  setLong(ifd0, 273, sensorAt);
  setLong(ifd0, 279, static_cast<std::uint32_t>(sensor.size()));
  setLong(ifd0, 0x8769, exifAt);
  std::string out = std::string("IIRO", 4) + le32(8) + directory(ifd0, 8);
  out = padTo(out, exifAt) + exif;
  return padTo(out, sensorAt) + sensor;
}

// Panasonic: a TIFF variant with the maker's own tags in its first
// directory; the rendering is a whole JPEG stored in one of them.
std::string makeRw2(const RawSample& s) {
  const std::size_t packed = static_cast<std::size_t>(s.width) * s.height * 16 / 14;
  const std::string sensor(std::min((packed + 0x4000) / 0x4000 * 0x4000, kMaxSensorBytes), '\x55');
  std::vector<Entry> ifd = {bytes(0x01, "0200"),      shorts(0x02, {static_cast<unsigned>(s.width)}),
                            shorts(0x03, {static_cast<unsigned>(s.height)}),
                            shorts(0x04, {0}),         shorts(0x05, {0}),
                            shorts(0x06, {static_cast<unsigned>(s.height)}),
                            shorts(0x07, {static_cast<unsigned>(s.width)}),
                            shorts(0x09, {2}),         shorts(0x0A, {12}),
                            shorts(0x0B, {34316}),     shorts(0x17, {200}),
                            shorts(0x24, {500}),       shorts(0x25, {256}),
                            shorts(0x26, {400}),       shorts(0x2D, {2}),
                            ascii(0x10F, "Panasonic"), ascii(0x110, "DMC-GH4"),
                            longValue(0x111, 0),       shorts(0x112, {static_cast<unsigned>(s.orientation)}),
                            longValue(0x116, s.height), longValue(0x117, static_cast<std::uint32_t>(sensor.size())),
                            longValue(0x118, 0)};
  if (!s.preview.empty()) ifd.push_back(bytes(0x2E, s.preview));
  const std::uint32_t sensorAt = alignUp(8 + directory(ifd, 8).size(), 4096);
  setLong(ifd, 0x111, sensorAt);
  setLong(ifd, 0x118, sensorAt);
  const std::string head = std::string("IIU\0", 4) + le32(8) + directory(ifd, 8);
  return padTo(head, sensorAt) + sensor;
}

// Fujifilm: a fixed header pointing at a JPEG (whose Exif block names the
// camera), a table of the sensor's geometry, and the sensor data.
std::string makeRaf(const RawSample& s) {
  // With no rendering asked for, a JPEG that is only its Exif block.
  const std::string jpeg = s.preview.empty() ? std::string("\xFF\xD8\xFF\xD9", 4) : s.preview;
  const std::string exif = std::string("Exif\0\0", 6) +
                           tiff({ascii(271, "FUJIFILM"), ascii(272, "X-T2"),
                                 shorts(274, {static_cast<unsigned>(s.orientation)})});
  const std::string withExif = jpeg.substr(0, 2) + "\xFF\xE1" + be16(static_cast<unsigned>(exif.size() + 2)) +
                               exif + jpeg.substr(2);
  const unsigned w = static_cast<unsigned>(s.width), h = static_cast<unsigned>(s.height);
  const std::pair<unsigned, std::string> records[] = {{0x100, be16(h) + be16(w)},
                                                      {0x110, be16(0) + be16(0)},
                                                      {0x111, be16(h) + be16(w)},
                                                      {0x2FF0, be16(302) + be16(302) + be16(500) + be16(400)}};
  std::string table = be32(static_cast<std::uint32_t>(std::size(records)));
  for (const auto& [tag, data] : records) table += be16(tag) + be16(static_cast<unsigned>(data.size())) + data;
  const std::string sensor = mosaic(s);
  const std::uint32_t jpegAt = 160;
  const std::uint32_t tableAt = jpegAt + static_cast<std::uint32_t>(withExif.size());
  const std::uint32_t sensorAt = tableAt + static_cast<std::uint32_t>(table.size());
  std::string out = padTo("FUJIFILMCCD-RAW 0201FF383501" + padTo("X-T2", 32) + "0100", 84);
  out += be32(jpegAt) + be32(static_cast<std::uint32_t>(withExif.size())) + be32(tableAt) +
         be32(static_cast<std::uint32_t>(table.size())) + be32(sensorAt) +
         be32(static_cast<std::uint32_t>(sensor.size()));
  return padTo(out, jpegAt) + withExif + table + sensor;
}

std::string box(const std::string& type, const std::string& payload) {
  return be32(static_cast<std::uint32_t>(8 + payload.size())) + type + payload;
}
std::string fullBox(const std::string& type, const std::string& payload, unsigned flags = 0) {
  return box(type, be32(flags) + payload);
}

// Canon's sample entry: a visual sample entry with four bytes more, then the
// boxes that tell what the track holds.
std::string crawEntry(unsigned w, unsigned h, const std::string& children) {
  return box("CRAW", std::string(6, '\0') + be16(1) + std::string(16, '\0') + be16(w) + be16(h) + be32(0x480000) +
                         be32(0x480000) + be32(0) + be16(1) + std::string(32, '\0') + be16(24) + be16(0xFFFF) +
                         be16(3) + be16(0) + children);
}

// One track with one sample at `at` in the file.
std::string track(const std::string& entry, std::size_t size, std::uint64_t at) {
  const std::string stbl =
      box("stbl", fullBox("stsd", be32(1) + entry) + fullBox("stts", be32(1) + be32(1) + be32(1)) +
                      fullBox("stsc", be32(1) + be32(1) + be32(1) + be32(1)) +
                      fullBox("stsz", be32(0) + be32(1) + be32(static_cast<std::uint32_t>(size))) +
                      fullBox("co64", be32(1) + be64(at)));
  const std::string minf = box("minf", fullBox("vmhd", std::string(8, '\0'), 1) +
                                           box("dinf", fullBox("dref", be32(1) + fullBox("url ", "", 1))) + stbl);
  const std::string mdia =
      box("mdia", fullBox("mdhd", std::string(20, '\0')) +
                      fullBox("hdlr", std::string(4, '\0') + "vide" + std::string(13, '\0')) + minf);
  return box("trak", fullBox("tkhd", std::string(80, '\0'), 1) + mdia);
}

// The compressed picture's header: one tile, four planes of 14 bits.
std::string cmp1(unsigned w, unsigned h) {
  return box("CMP1", be16(0xFF00) + be16(0x30) + be16(0x100) + be16(0) + be32(w) + be32(h) + be32(w) + be32(h) +
                         std::string("\x0E\x40\x00\x00", 4) + be32(0x30) + be32(0) +
                         std::string("\x01\x01\x00\x00\x01\x01\x00\x00\x01\x01\x00\x00\x01\x01\x00\x00", 16));
}

// Canon: an ISO media file; the camera's metadata in a box of Canon's own,
// one track for the full-size JPEG and one for the compressed sensor data.
std::string makeCr3(const RawSample& s) {
  const unsigned w = static_cast<unsigned>(s.width), h = static_cast<unsigned>(s.height);
  const std::string sensor(1024, '\0');
  const std::string canon = box(
      "uuid", std::string("\x85\xC0\xB6\x87\x82\x0F\x11\xE0\x81\x11\xF4\xCE\x46\x2B\x6A\x48", 16) +
                  box("CNCV", "CanonCR3_001/00.09.00/00.00.00") +
                  box("CMT1", tiff({ascii(271, "Canon"), ascii(272, "Canon EOS R"),
                                    shorts(274, {static_cast<unsigned>(s.orientation)})})));
  const std::string ftyp = box("ftyp", std::string("crx ") + be32(1) + "crx isom");
  auto head = [&](std::uint64_t dataAt) {
    std::string tracks;
    if (!s.preview.empty()) tracks += track(crawEntry(0, 0, box("JPEG", be32(0))), s.preview.size(), dataAt);
    tracks += track(crawEntry(w, h, cmp1(w, h) + box("CDI1", be32(0))), sensor.size(), dataAt + s.preview.size());
    return ftyp + box("moov", canon + fullBox("mvhd", std::string(96, '\0')) + tracks);
  };
  const std::uint64_t dataAt = head(0).size() + 8;  // past the media data box's own header
  return head(dataAt) + box("mdat", s.preview + sensor);
}

std::uint32_t crc32(std::string_view data) {
  std::uint32_t c = 0xFFFFFFFF;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> hugePictures(std::string png, std::string jpeg) {
  std::vector<std::pair<std::string, std::string>> out;
  // PNG: the header's size, and its checksum.
  if (png.size() > 33) {
    png.replace(16, 8, be32(40000) + be32(40000));
    png.replace(29, 4, be32(crc32(std::string_view(png).substr(12, 17))));
  }
  out.emplace_back("png", png);
  // JPEG: the baseline frame header.
  if (const auto sof = jpeg.find("\xFF\xC0"); sof != std::string::npos && sof + 9 <= jpeg.size())
    jpeg.replace(sof + 5, 4, be16(65000) + be16(65000));
  out.emplace_back("jpeg", jpeg);
  // GIF: one pixel of a two-colour palette, screen and picture 65535 x 65535.
  out.emplace_back("gif", std::string("GIF89a") + le16(0xFFFF) + le16(0xFFFF) + std::string("\x80\0\0", 3) +
                              std::string("\0\0\0\xFF\xFF\xFF", 6) + std::string("\x2C\0\0\0\0", 5) +
                              le16(0xFFFF) + le16(0xFFFF) + std::string("\0\x02\x02\x44\x01\0\x3B", 7));
  // TIFF: 40000 x 40000 grey, uncompressed, a few bytes of data.
  std::vector<Entry> tags = {longValue(256, 40000), longValue(257, 40000), shorts(258, {8}),
                             shorts(259, {1}),      shorts(262, {1}),      longValue(273, 0),
                             shorts(277, {1}),      longValue(278, 40000), longValue(279, 1600000000u)};
  setLong(tags, 273, static_cast<std::uint32_t>(tiff(tags).size()));
  out.emplace_back("tiff", tiff(tags) + std::string(64, '\x80'));
  // BMP: 40000 x 40000 at 24 bits, a few bytes of data.
  out.emplace_back("bmp", "BM" + le32(54 + 64) + le32(0) + le32(54) + le32(40) + le32(40000) + le32(40000) +
                              le16(1) + le16(24) + std::string(24, '\0') + std::string(64, '\x80'));
  // BMP, run-length encoded (BI_RLE8): a two-colour palette and one run
  // before the end-of-picture mark. Runs may cover any area, so the file's
  // size says nothing against the claimed size. 16000 x 16000 is far below
  // the bound of other formats, but the BMP loader decodes it whole first.
  const std::string rle = std::string("\xFF\x01\0\x01", 4);
  auto rle8 = [&rle](std::uint32_t side) {
    return "BM" + le32(14 + 40 + 8 + static_cast<std::uint32_t>(rle.size())) + le32(0) + le32(14 + 40 + 8) +
           le32(40) + le32(side) + le32(side) + le16(1) + le16(8) + le32(1) +
           le32(static_cast<std::uint32_t>(rle.size())) + le32(2835) + le32(2835) + le32(2) + le32(2) + le32(0) +
           le32(0xFFFFFF) + rle;
  };
  out.emplace_back("rle8.bmp", rle8(32000));
  out.emplace_back("rle8-16000.bmp", rle8(16000));
  return out;
}

std::string topDownBmp(int width, int height) {
  const std::uint32_t stride = (static_cast<std::uint32_t>(width) + 31) / 32 * 4;
  const std::uint32_t dataAt = 14 + 40 + 8;
  const std::uint32_t size = stride * static_cast<std::uint32_t>(height);
  std::string out = "BM" + le32(dataAt + size) + le32(0) + le32(dataAt) + le32(40) +
                    le32(static_cast<std::uint32_t>(width)) + le32(static_cast<std::uint32_t>(-height)) + le16(1) +
                    le16(1) + le32(0) + le32(size) + le32(2835) + le32(2835) + le32(2) + le32(2) +
                    le32(0x00FF0000) + le32(0x000000FF);  // palette (blue, green, red, 0): red, blue
  out.reserve(dataAt + size);
  const std::string red(stride, '\0'), blue(stride, '\xFF');
  for (int y = 0; y < height; ++y) out += y < height / 2 ? red : blue;
  return out;
}

std::string makeRaw(RawFormat format, const RawSample& sample) {
  switch (format) {
    case RawFormat::Cr3: return makeCr3(sample);
    case RawFormat::Raf: return makeRaf(sample);
    case RawFormat::Orf: return makeOrf(sample);
    case RawFormat::Rw2: return makeRw2(sample);
  }
  return {};
}

const char* extensionOf(RawFormat format) {
  switch (format) {
    case RawFormat::Cr3: return ".cr3";
    case RawFormat::Raf: return ".raf";
    case RawFormat::Orf: return ".orf";
    case RawFormat::Rw2: return ".rw2";
  }
  return "";
}

}  // namespace lk::lkdescribe::test
