#include "runner/reply.h"

#include <algorithm>
#include <string>

namespace palaver::runner {

std::optional<std::string_view> newTextAfterEcho(std::string_view out, std::string_view prior) {
  std::string_view afterLead = out.empty() ? out : out.substr(1);
  std::string_view lessFeed = prior;
  bool endsInFeed = lessFeed.ends_with('\n');
  if (endsInFeed) lessFeed.remove_suffix(1);

  if (afterLead.starts_with(prior)) return afterLead.substr(prior.size());
  if (endsInFeed && afterLead.starts_with(lessFeed)) return afterLead.substr(lessFeed.size());
  if (out.starts_with(prior)) return out.substr(prior.size());
  if (endsInFeed && out.starts_with(lessFeed)) return out.substr(lessFeed.size());
  if (afterLead.size() < prior.size()) return std::nullopt;
  return afterLead.substr(prior.size());
}

std::string_view cutAtReversePrompt(std::string_view prior, std::string_view justNew,
                                    std::string_view reversePrompt) {
  if (reversePrompt.empty()) return justNew;
  if (auto idx = justNew.find(reversePrompt); idx != std::string_view::npos) {
    return justNew.substr(0, idx + reversePrompt.size());
  }
  // No whole occurrence in the new text: the only one that can end in it starts within the
  // last bytes of `prior`, so that tail and the new text are all that is searched, not the
  // whole transcript.
  std::size_t tailSize = std::min(prior.size(), reversePrompt.size() - 1);
  std::string joined;
  joined.reserve(tailSize + justNew.size());
  joined.append(prior.substr(prior.size() - tailSize)).append(justNew);
  auto start = joined.rfind(reversePrompt);
  if (start == std::string::npos) return justNew;
  return justNew.substr(0, start + reversePrompt.size() - tailSize);
}

bool handsTurnBack(std::string_view prior, std::string_view justNew,
                   std::string_view reversePrompt) {
  if (justNew.size() >= reversePrompt.size()) return justNew.ends_with(reversePrompt);
  std::size_t fromPrior = reversePrompt.size() - justNew.size();
  return prior.size() >= fromPrior && reversePrompt.ends_with(justNew) &&
         prior.ends_with(reversePrompt.substr(0, fromPrior));
}

}  // namespace palaver::runner
