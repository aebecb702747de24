// UTF-8 checks, decoding and repair: the one decoder behind command output, JSON and bus text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velm::utf8 {

inline constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Decodes one code point at s[i] and advances i. Returns -1 (and advances one byte) on an
// invalid sequence. Encoded surrogates (ED A0..BF xx) are accepted only with allow_surrogates,
// which the JSON module uses to carry lone "\udXXX" escapes through a read-write cycle.
long decode_one(std::string_view s, std::size_t& i, bool allow_surrogates = false);

// Appends the UTF-8 form of a code point (surrogates too, in their three-byte form).
void append(std::string& out, unsigned long code_point);

bool is_valid(std::string_view bytes);

// The same text with U+FFFD for each byte at which no well-formed sequence starts: for callers
// that need valid text (bus messages, JSON), where the raw bytes cannot stand.
std::string make_valid(std::string_view bytes);

// The same text with U+FFFD for each maximal ill-formed subpart, the Unicode standard's
// practice: a character cut short gives one U+FFFD, however many of its bytes arrived.
std::string repair(std::string_view bytes);

// File names as text, the way python3's os.fsdecode and os.fsencode carry them: every byte at
// which no well-formed sequence starts becomes the lone surrogate U+DC00 + byte (U+DC80..U+DCFF,
// stored in its three-byte form, which the JSON codec writes as "\udcXX"); fsencode turns those
// back into the bytes and leaves everything else as it is. fsencode(fsdecode(b)) == b for any b.
std::string fsdecode(std::string_view bytes);
std::string fsencode(std::string_view text);

}  // namespace velm::utf8
