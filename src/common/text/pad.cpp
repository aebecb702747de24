/*
 * Pads by decoded characters rather than bytes, so "é" counts one, not two.
 */
#include "common/text/pad.h"

#include "common/text/utf8.h"

namespace velm::text {

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) utf8::decode_one(text, i);
  return count;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t n = code_points(text);
  // The test also keeps the unsigned subtraction from wrapping when the text is longer than the
  // width.
  if (n < width) out.append(width - n, ' ');
  return out;
}

}  // namespace velm::text
