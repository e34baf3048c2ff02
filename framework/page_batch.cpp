/*
 * Writes the JSON array as messages arrive, so taking a batch only adds the closing bracket.
 */
#include "framework/page_batch.hpp"

#include <utility>

namespace palv::fw {

void PendingBatch::add(std::string_view line, TakenSignal taken) {
  text_ += text_.empty() ? '[' : ',';
  text_ += line;
  if (taken) signals_.push_back(std::move(taken));
}

PendingBatch::Taken PendingBatch::take() {
  Taken out{std::exchange(text_, std::string()), std::exchange(signals_, {})};
  // Lines a and b come out as [a,b]; an empty batch stays empty text, not [].
  if (!out.text.empty()) out.text += ']';
  return out;
}

void PendingBatch::clear(std::vector<TakenSignal>& dropped) {
  text_.clear();
  for (auto& s : signals_) dropped.push_back(std::move(s));
  signals_.clear();
}

}  // namespace palv::fw
