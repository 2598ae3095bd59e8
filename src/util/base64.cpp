/*
 * Converts between bytes and base64 text using the single 64-character alphabet kAlphabet.
 * Encoding takes the input three bytes at a time and splits each group into four 6-bit indexes.
 * Decoding reverses this through kDecodeTable, which is built at compile time from the same
 * alphabet, so the two directions cannot disagree. Decoding returns nullopt on the first length,
 * character, padding or unused-bit error, so it never repairs its input.
 */
#include "util/base64.hpp"

#include <array>
#include <cstdint>

namespace larkspur::util {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

// Maps a byte to its 6-bit value, or kInvalid.
constexpr std::array<std::uint8_t, 256> kDecodeTable = [] {
  std::array<std::uint8_t, 256> t{};
  // Every byte starts as kInvalid and only alphabet positions are overwritten, so '=' and any
  // foreign byte look up as kInvalid.
  t.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}();

std::uint8_t value_of(char c) { return kDecodeTable[static_cast<unsigned char>(c)]; }

}  // namespace

std::optional<std::string> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  if (text.empty()) return out;
  out.reserve(text.size() / 4 * 3);
  // Start of the final group, the only place '=' is accepted; anywhere else '=' decodes to
  // kInvalid and fails.
  const std::size_t last = text.size() - 4;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const std::uint8_t a = value_of(text[i]);
    const std::uint8_t b = value_of(text[i + 1]);
    if (a == kInvalid || b == kInvalid) return std::nullopt;
    out.push_back(static_cast<char>(a << 2 | b >> 4));
    const bool final_group = i == last;
    if (final_group && text[i + 2] == '=') {  // "xx==": one byte, b's low four bits unused
      // Nonzero low bits in b would let two texts decode to the same byte, for example "QQ==" and
      // "QR==", so such text is rejected.
      if (text[i + 3] != '=' || (b & 0x0F) != 0) return std::nullopt;
      break;
    }
    const std::uint8_t c = value_of(text[i + 2]);
    if (c == kInvalid) return std::nullopt;
    out.push_back(static_cast<char>((b & 0x0F) << 4 | c >> 2));
    if (final_group && text[i + 3] == '=') {  // "xxx=": two bytes, c's low two bits unused
      if ((c & 0x03) != 0) return std::nullopt;
      break;
    }
    const std::uint8_t d = value_of(text[i + 3]);
    if (d == kInvalid) return std::nullopt;
    out.push_back(static_cast<char>((c & 0x03) << 6 | d));
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  // Each started group of three bytes yields four characters; 5 bytes give (5 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kAlphabet[v >> 18 & 0x3F]);
    out.push_back(kAlphabet[v >> 12 & 0x3F]);
    out.push_back(kAlphabet[v >> 6 & 0x3F]);
    out.push_back(kAlphabet[v & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The single leftover byte fills two characters, and the second one's low four bits are zero,
    // which is what the decoder's padding check demands.
    const std::uint32_t v = byte(i) << 16;
    out.push_back(kAlphabet[v >> 18 & 0x3F]);
    out.push_back(kAlphabet[v >> 12 & 0x3F]);
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out.push_back(kAlphabet[v >> 18 & 0x3F]);
    out.push_back(kAlphabet[v >> 12 & 0x3F]);
    out.push_back(kAlphabet[v >> 6 & 0x3F]);
    out.push_back('=');
  }
  return out;
}

}  // namespace larkspur::util
