#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace uvo {

// The large answers that the window's page fetches by name, each kept until the page that asked
// fetches it. A page loaded anew (a reload, a recovery) never fetches what an earlier one was
// answered: those are dropped with it, and one that comes for an earlier page is not kept.
class KeptAnswers {
 public:
  // The page loaded now; a call records it when it arrives.
  std::uint64_t page() const { return page_; }
  void page_loaded();

  // The name of the answer now kept, or none when the page that asked is gone.
  std::optional<std::string> keep(std::uint64_t page, std::string answer);
  // The answer of that name, once.
  std::optional<std::string> take(const std::string& name);
  std::size_t size() const { return answers_.size(); }

 private:
  std::uint64_t page_ = 0;
  std::unordered_map<std::string, std::string> answers_;
};

}  // namespace uvo
