/*
 * Holds answers under random names until they are taken once, and drops them when the page number
 * moves on.
 */
#include "platform/kept_answers.hh"

#include "platform/random_uuid.hh"

namespace uvo {

void KeptAnswers::page_loaded() {
  ++page_;
  answers_.clear();
}

std::optional<std::string> KeptAnswers::keep(std::uint64_t page, std::string answer) {
  // A call that arrived on page 3 and finishes on page 4 gets no name.
  if (page != page_) return std::nullopt;
  std::string name = random_uuid();
  answers_[name] = std::move(answer);
  return name;
}

std::optional<std::string> KeptAnswers::take(const std::string& name) {
  auto it = answers_.find(name);
  if (it == answers_.end()) return std::nullopt;
  std::string answer = std::move(it->second);
  answers_.erase(it);
  return answer;
}

}  // namespace uvo
