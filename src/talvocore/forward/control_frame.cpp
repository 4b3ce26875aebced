/*
 * Encodes and decodes the length-prefixed JSON control message. writeControl turns a controlFrame
 * into compact JSON and prepends its big-endian length; readControl reads the four-byte length,
 * checks it, reads that many bytes and passes them to decodeControl, which parses the JSON and
 * applies the field rules of fieldsValid.
 */
#include "talvocore/forward/control_frame.h"

#include <array>

#include "base/json.h"
#include "base/text.h"
#include "talvocore/forward/protocols.h"

namespace lk::forward {

namespace {

void putUint32(char* p, std::uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

std::uint32_t getUint32(const char* p) {
  auto b = [p](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
  // Bytes 00 00 01 00 give 256; each byte is widened as unsigned first, so a high byte never
  // sign-extends.
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

bool fieldsValid(const controlFrame& f) {
  // An empty mode passes; any other mode text must be one of the two UDP modes, and version must
  // be exactly 1.
  return f.Version == 1 && f.ServiceID.size() <= kMaxServiceIDBytes && f.Error.size() <= kMaxErrorBytes &&
         (f.Mode.empty() || f.Mode == kModeFramed || f.Mode == kModeDatagram);
}

}  // namespace

std::string encodeControl(const controlFrame& frame) {
  json::Value v = json::Value::object();
  // Version is written as 1 whatever frame.Version holds, and type is written even when empty.
  v["version"] = 1;
  v["type"] = frame.Type;
  if (!frame.ServiceID.empty()) v["service_id"] = frame.ServiceID;
  if (!frame.Error.empty()) v["error"] = frame.Error;
  if (!frame.Mode.empty()) v["mode"] = frame.Mode;
  if (frame.FlowID != 0) v["flow_id"] = frame.FlowID;
  return json::encode(v);
}

lk::Error writeControl(const WriteFn& write, const controlFrame& frame) {
  std::string text = encodeControl(frame);
  if (text.size() > kMaxControlFrameSize) return lk::Error::New("control message too large");
  // One buffer, so the message usually leaves in a single write.
  std::string msg(4, '\0');
  // A 30-byte JSON text gets the header 00 00 00 1E.
  putUint32(msg.data(), static_cast<std::uint32_t>(text.size()));
  msg += text;
  return writeFull(write, {msg});
}

Result<controlFrame> decodeControl(std::string_view text) {
  Result<json::Value> parsed = json::parse(text);
  if (!parsed.ok()) return parsed.error();
  const json::Value& v = *parsed;
  controlFrame f;
  // A JSON null decodes to the empty frame, which the field check refuses.
  if (!v.is_null()) {
    if (!v.is_object()) {
      return lk::Error::New(format("json: cannot unmarshal {} into control frame", json::typeName(v)));
    }
    // Every getter runs before the loop checks any result; the first error in member order is the
    // one returned.
    for (lk::Error e : {json::getInt64(v, "version", f.Version), json::getString(v, "type", f.Type),
                        json::getString(v, "service_id", f.ServiceID), json::getString(v, "error", f.Error),
                        json::getString(v, "mode", f.Mode), json::getUint64(v, "flow_id", f.FlowID)}) {
      if (e) return e;
    }
  }
  if (!fieldsValid(f)) return lk::Error::New("invalid control frame version or fields");
  return f;
}

Result<controlFrame> readControl(const ReadFn& read) {
  std::array<char, 4> hdr;
  if (lk::Error e = readFull(read, hdr.data(), hdr.size())) return e;
  std::uint32_t n = getUint32(hdr.data());
  // A zero length is refused before any body is read, since no valid JSON text is empty.
  if (n == 0 || n > kMaxControlFrameSize) return lk::Error::New(format("invalid control frame size {}", n));
  std::string text(n, '\0');
  if (lk::Error e = readFull(read, text.data(), n)) return e;
  return decodeControl(text);
}

}  // namespace lk::forward
