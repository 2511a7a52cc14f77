#pragma once
// Output collected up to a cap: what comes past it is counted, never kept, so a peer
// that floods its output costs at most the cap.
//
//   CappedText out(kMaxOutput);
//   out.append(chunk);
//   if (out.over()) ...   // the peer said more than the cap; out.text() holds the first part

#include <cstddef>
#include <string>
#include <string_view>

namespace vorlix::bounded_input {

class CappedText {
 public:
  explicit CappedText(std::size_t cap) : cap_(cap) {}

  // Keeps what fits under the cap and counts the rest.
  void append(std::string_view bytes);

  bool over() const { return dropped_ > 0; }
  std::size_t dropped() const { return dropped_; }
  std::size_t cap() const { return cap_; }
  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  std::size_t cap_;
  std::size_t dropped_ = 0;
  std::string text_;
};

}  // namespace vorlix::bounded_input
