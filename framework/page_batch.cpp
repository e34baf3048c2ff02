#include "framework/page_batch.hpp"

#include <utility>

namespace palv::fw {

TakenSignal PendingBatch::add(std::string_view line, TakenSignal taken, bool page_busy) {
  const bool under_budget = text_.size() < next_batch_budget_bytes;
  text_ += text_.empty() ? '[' : ',';
  text_ += line;
  if (!taken) return {};
  if (page_busy && under_budget) return taken;
  signals_.push_back(std::move(taken));
  return {};
}

PendingBatch::Taken PendingBatch::take() {
  Taken out{std::exchange(text_, std::string()), std::exchange(signals_, {})};
  if (!out.text.empty()) out.text += ']';
  return out;
}

void PendingBatch::clear(std::vector<TakenSignal>& dropped) {
  text_.clear();
  for (auto& s : signals_) dropped.push_back(std::move(s));
  signals_.clear();
}

}  // namespace palv::fw
