// net/dns: host names and IP addresses for the built-ins gethostbyname,
// gethostbynamel, gethostname, inet_pton and inet_ntop.
//
// The text parsers are strict and our own (no system inet_pton), so the
// forms accepted do not depend on the C library. Resolution goes through the
// system resolver on the calling thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavun.h"

namespace tavun::net {

// Four bytes of a strict dotted-decimal address (four parts of one to three
// digits, 0 to 255, no leading zeros), or nothing.
std::optional<std::string> parse_ipv4(std::string_view text);
// Sixteen bytes of an IPv6 address in standard text form (a trailing
// dotted-decimal IPv4 part allowed; no brackets, no zone), or nothing.
std::optional<std::string> parse_ipv6(std::string_view text);
// inet_pton: parse_ipv4, else parse_ipv6.
std::optional<std::string> address_bytes(std::string_view text);
// inet_ntop: the text of 4 or 16 bytes, or nothing for any other length.
std::optional<std::string> address_text(std::string_view bytes);

// The IPv4 addresses `name` resolves to, in the resolver's order, as
// dotted-decimal texts without duplicates; nothing when resolution fails.
std::optional<std::vector<std::string>> ipv4_addresses(const std::string& name);

// The built-ins (include/tavun/fn/net.def).
Pval gethostbyname_value(Pval hostname);
Pval gethostbynamel_value(Pval hostname);
Pval gethostname_value();
Pval inet_pton_value(Pval ip);
Pval inet_ntop_value(Pval ip);

}  // namespace tavun::net
