/*
 * Every reader here steps through the bytes by way of one matcher, which measures how much of a
 * well-formed UTF-8 sequence starts at a position. The decoder, the validity check and the two
 * replacing functions differ only in what they do when that sequence is cut short or wrong. The
 * file-name pair builds on the decoder instead, and carries undecodable bytes as surrogates.
 * Nothing is shared between calls.
 */
#include "common/text/utf8.h"

#include <cstdint>
#include <cstring>

namespace velm::utf8 {
namespace {

// The longest start of a well-formed sequence at s[i] (at least one byte), and whether it is
// a whole one. The second byte's range carries the overlong, surrogate and U+10FFFF limits.
struct Prefix {
  std::size_t length;
  // When false, length counts the bytes that matched before the sequence broke off, so E2 82 at
  // the end of the text gives {2, false}.
  bool complete;
};

// Needs i < s.size(), because the lead byte is read without a check; later bytes are checked
// against the end.
Prefix well_formed_prefix(std::string_view s, std::size_t i, bool allow_surrogates) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = at(i);
  if (lead < 0x80) return {1, true};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED && !allow_surrogates) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0 and C1 (which could only start overlong forms) and F5 and above never
    // begin a sequence.
    return {1, false};
  }
  std::size_t k = 1;
  for (; k <= need && i + k < s.size(); ++k) {
    const unsigned char c = at(i + k);
    // Only the second byte has a narrowed range. E0 80 stops here with k = 1, since E0 needs A0 or
    // above next.
    if (k == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) break;
  }
  return {k, k == need + 1};
}

// Well-formed sequences are kept; each ill-formed stretch of `bad_step(prefix)` bytes becomes
// one U+FFFD.
template <typename Step>
std::string replace_ill_formed(std::string_view bytes, Step bad_step) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Prefix p = well_formed_prefix(bytes, i, false);
    if (p.complete) {
      out.append(bytes.substr(i, p.length));
      i += p.length;
    } else {
      out += REPLACEMENT;
      // Both steps in use are at least 1, so the loop always moves on. For E2 82 followed by "x",
      // make_valid steps one byte and yields two replacements, while repair steps two and yields
      // one.
      i += bad_step(p);
    }
  }
  return out;
}

}  // namespace

long decode_one(std::string_view s, std::size_t& i, bool allow_surrogates) {
  const Prefix p = well_formed_prefix(s, i, allow_surrogates);
  if (!p.complete) {
    ++i;
    return -1;
  }
  const auto lead = static_cast<unsigned char>(s[i]);
  // The shift leaves the lead's payload bits: for E2 82 AC the mask is 0x0F, giving 2, then 0x82,
  // then 0x20AC.
  unsigned long cp = p.length == 1 ? lead : lead & (0x7F >> p.length);
  for (std::size_t k = 1; k < p.length; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  i += p.length;
  return static_cast<long>(cp);
}

void append(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // Record files and command output are mostly ASCII: eight bytes at a time.
    std::uint64_t word;
    if (i + sizeof word <= bytes.size()) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      // A clear top bit in all eight bytes means pure ASCII, whatever the byte order. Otherwise
      // one sequence is checked and the fast path is tried again after it.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof word;
        continue;
      }
    }
    const Prefix p = well_formed_prefix(bytes, i, false);
    if (!p.complete) return false;
    i += p.length;
  }
  return true;
}

std::string make_valid(std::string_view bytes) {
  return replace_ill_formed(bytes, [](const Prefix&) { return std::size_t{1}; });
}

std::string repair(std::string_view bytes) {
  return replace_ill_formed(bytes, [](const Prefix& p) { return p.length; });
}

std::string fsdecode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t start = i;
    // Surrogates are refused here, so an input that already holds ED B3 BF is escaped byte by byte
    // and fsencode can restore it exactly.
    if (decode_one(bytes, i) >= 0) {
      out.append(bytes.substr(start, i - start));
    } else {
      // Only bytes of 0x80 and above fail to decode; one surrogate per byte, as python does.
      append(out, 0xDC00 + static_cast<unsigned char>(bytes[start]));
    }
  }
  return out;
}

std::string fsencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const long cp = decode_one(text, i, /*allow_surrogates=*/true);
    // Only this range stands for raw bytes: U+DCFF gives back FF. Other surrogates, and bytes that
    // do not decode, are copied unchanged.
    if (cp >= 0xDC80 && cp <= 0xDCFF) {
      out += static_cast<char>(cp - 0xDC00);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace velm::utf8
