/*
 * Splits each chunk at the room left under the cap, storing the head and counting the tail.
 */
#include "vorlix/bounded_input/capped_text.h"

#include <algorithm>

namespace vorlix::bounded_input {

void CappedText::append(std::string_view bytes) {
  const std::size_t room = cap_ - std::min(cap_, text_.size());
  const std::size_t keep = std::min(room, bytes.size());
  text_.append(bytes.substr(0, keep));
  dropped_ += bytes.size() - keep;
}

}  // namespace vorlix::bounded_input
