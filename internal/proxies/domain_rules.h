// Which domain rule of the key carries a host, and the tunnel rule made from
// it. No I/O.
#pragma once

#include "internal/wire/user_key.h"

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::proxies {

/// Whether the domain D of a rule covers `host`: D with "*" is a whole-text
/// pattern in which each "*" stands for any run of characters except a line
/// feed; D beginning with "." is a suffix; any other D must equal the host.
/// Byte by byte, case-sensitive.
bool domainCovers(std::string_view domain, std::string_view host);

/// The first rule of `key` with a domain that covers `host`.
std::optional<wire::UserDomainRule> ruleForDomain(const wire::UserKey& key, std::string_view host);

/// The rule a tunnel is made with: the covering rule's origin and domains,
/// the requested host and port, scheme "tcp", no agent.
wire::UserDomainRule tunnelRule(const wire::UserDomainRule& covering, std::string host,
                                std::string_view port);

}  // namespace ostrel::proxies
