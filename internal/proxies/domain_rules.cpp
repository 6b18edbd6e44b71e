#include "internal/proxies/domain_rules.h"

#include "ground/types/types.h"
#include "ground/utils/utf8.h"

#include <vector>

namespace ostrel::proxies {

namespace {

// Whole-text match of `pattern`, in which "*" stands for any run of
// characters without a line feed. One row of the match table at a time:
// row[j] tells whether the pattern so far matches the first j bytes of host.
bool wildcardMatch(std::string_view pattern, std::string_view host) {
  std::vector<char> row(host.size() + 1, 0);
  row[0] = 1;
  for (const char p : pattern) {
    if (p == '*') {
      for (std::size_t j = 1; j <= host.size(); ++j) {
        if (!row[j] && row[j - 1] && host[j - 1] != '\n') row[j] = 1;
      }
    } else {
      for (std::size_t j = host.size(); j > 0; --j) row[j] = row[j - 1] && host[j - 1] == p;
      row[0] = 0;
    }
  }
  return row[host.size()] != 0;
}

}  // namespace

bool domainCovers(std::string_view domain, std::string_view host) {
  if (domain.find('*') != std::string_view::npos) {
    // A pattern that is not UTF-8 is one the system's regular expressions
    // refuse to compile; such a domain covers nothing.
    return utils::ValidUtf8(domain) && wildcardMatch(domain, host);
  }
  if (!domain.empty() && domain.front() == '.') {
    return host.size() >= domain.size() && host.substr(host.size() - domain.size()) == domain;
  }
  return host == domain;
}

std::optional<wire::UserDomainRule> ruleForDomain(const wire::UserKey& key, std::string_view host) {
  for (const auto& rule : key.DomainRules) {
    for (const auto& domain : rule.Domains) {
      if (domainCovers(domain, host)) return rule;
    }
  }
  return std::nullopt;
}

wire::UserDomainRule tunnelRule(const wire::UserDomainRule& covering, std::string host,
                                std::string_view port) {
  wire::UserDomainRule rule;
  rule.OriginHost = covering.OriginHost;
  rule.OriginPort = types::Int(std::string(port));
  rule.Domains = covering.Domains;
  rule.Scheme = "tcp";
  rule.Host = std::move(host);
  return rule;
}

}  // namespace ostrel::proxies
