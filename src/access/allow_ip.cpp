/*
 * Parses a textual list of IPv4 addresses and ranges into a ban list or an allow list, and decides
 * from those lists whether a client address is served. allowAddressesFault() validates each item
 * but stores its lowercased text, so checkIPisAllow() parses range ends again at every lookup.
 * Addresses are compared in one 16-byte form, which puts IPv4 and IPv6 on a single scale. Callers
 * that pass no lists share the instance behind addressLists().
 */
#include "access/allow_ip.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>

#include "text/text.h"

namespace tavu {

namespace {

using Ip16 = std::array<uint8_t, 16>;

using text::split;

// Dotted decimal with four fields of one or more digits, each at most 255. Leading zeros are
// read as decimal (inet_pton would refuse them), so "010.000.000.001" is 10.0.0.1.
std::optional<Ip16> parseDottedV4(std::string_view s) {
  Ip16 ip{};
  // FF in bytes 10 and 11 marks an IPv4-mapped address; the four fields then fill bytes 12 to 15.
  ip[10] = ip[11] = 0xFF;
  std::vector<std::string_view> fields = split(s, '.');
  if (fields.size() != 4) return std::nullopt;
  for (size_t k = 0; k < 4; ++k) {
    std::string_view f = fields[k];
    if (f.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : f) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checked after every digit, so value never passes 2559 and cannot overflow, however long
      // the field is.
      if (value > 255) return std::nullopt;
    }
    ip[12 + k] = static_cast<uint8_t>(value);
  }
  return ip;
}

// Any IP text in its 16-byte form (IPv4 as IPv4-mapped IPv6), or nullopt.
std::optional<Ip16> parseIP(std::string_view s) {
  if (auto v4 = parseDottedV4(s)) return v4;
  if (s.find(':') == std::string_view::npos) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not guarantee.
  const std::string text(s);
  Ip16 ip{};
  if (inet_pton(AF_INET6, text.c_str(), ip.data()) != 1) return std::nullopt;
  return ip;
}

bool isV4Mapped(const Ip16& ip) {
  for (size_t k = 0; k < 10; ++k)
    if (ip[k] != 0) return false;
  return ip[10] == 0xFF && ip[11] == 0xFF;
}

std::string joinRows(const std::vector<std::string>& items, const std::string& rowIndent) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += "\n" + rowIndent + "\t";
    out += items[i];
  }
  return out;
}

}  // namespace

AddressLists& addressLists() {
  static AddressLists lists;
  return lists;
}

bool checkIPv4(std::string_view text) {
  std::optional<Ip16> ip = parseIP(text);
  return ip && isV4Mapped(*ip);
}

bool parseAllowAddresses(std::string_view text, AddressLists& lists) {
  return !allowAddressesFault(text, lists);
}

std::optional<std::string> allowAddressesFault(std::string_view text, AddressLists& lists) {
  if (text.empty()) return std::nullopt;
  const std::string lower = tavu::text::lowerAscii(text);

  std::string_view items = lower;
  std::vector<std::string>* target = &lists.allowList;
  if (items.starts_with("not(") && items.ends_with(")")) {
    items = items.substr(4, items.size() - 5);
    target = &lists.banList;
  } else if (items.starts_with("not(")) {
    return std::string("the black list \"not(\" has no closing \")\"");
  }

  auto quoted = [](std::string_view s) {
    std::string out(1, '"');
    out.append(s);
    out.push_back('"');
    return out;
  };
  for (std::string_view item : split(items, ',')) {
    if (item.empty()) continue;
    std::vector<std::string_view> ends = split(item, '-');
    if (ends.size() == 2) {
      for (std::string_view end : ends)
        if (!checkIPv4(end))
          return "in the range " + quoted(item) + ", " + quoted(end) + " is not an IPv4 address";
      if (*parseIP(ends[0]) > *parseIP(ends[1]))
        return "the range " + quoted(item) + " ends before it starts";
    } else if (ends.size() > 2) {
      return quoted(item) + " is not an IPv4 address or range";
    } else if (!checkIPv4(item)) {
      return quoted(item) + " is not an IPv4 address";
    }
    // Items are appended as they pass and the lists are not cleared first, so a second call adds
    // to what an earlier one stored.
    target->emplace_back(item);
  }
  return std::nullopt;
}

bool checkIPisAllow(std::string_view address, const std::vector<std::string>& list) {
  const std::optional<Ip16> ip = parseIP(address);
  for (const std::string& item : list) {
    std::vector<std::string_view> ends = split(item, '-');
    if (ends.size() == 1) {
      if (item == address) return true;  // as written: no parsing, no normalisation
    } else if (ends.size() == 2 && ip) {
      // Both ends are inclusive. A client address that does not parse skips this branch and can
      // match only a single item by its exact text.
      std::optional<Ip16> low = parseIP(ends[0]);
      std::optional<Ip16> high = parseIP(ends[1]);
      if (low && high && *low <= *ip && *ip <= *high) return true;
    }
  }
  return false;
}

bool isAddressServed(std::string_view clientAddress, const AddressLists& lists) {
  // A non-empty ban list decides alone and the allow list is not consulted. An address that
  // matches no item is therefore served under bans but refused under an allow list.
  if (!lists.banList.empty()) return !checkIPisAllow(clientAddress, lists.banList);
  if (!lists.allowList.empty()) return checkIPisAllow(clientAddress, lists.allowList);
  return true;
}

std::string formatAllowAddresses(int indent, const AddressLists& lists) {
  if (lists.banList.empty() && lists.allowList.empty()) return "Accept any addresses";
  const std::string rowIndent(indent + 2, ' ');
  if (!lists.banList.empty())
    return "Bans:\n" + rowIndent + "\t" + joinRows(lists.banList, rowIndent);
  return "Allow:\n" + rowIndent + "\t" + joinRows(lists.allowList, rowIndent);
}

}  // namespace tavu
