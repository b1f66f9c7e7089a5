#pragma once
// IPv4 allow (white) and ban (black) lists.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavu {

struct AddressLists {
  std::vector<std::string> banList;
  std::vector<std::string> allowList;
  void clear() {
    banList.clear();
    allowList.clear();
  }
};

AddressLists& addressLists();

bool parseAllowAddresses(std::string_view text, AddressLists& lists = addressLists());
// The same parse, telling why it stopped: nullopt when the whole text is a list. The items
// before the fault are in `lists` either way.
std::optional<std::string> allowAddressesFault(std::string_view text,
                                               AddressLists& lists = addressLists());
bool checkIPv4(std::string_view text);
bool checkIPisAllow(std::string_view address, const std::vector<std::string>& list);
std::string formatAllowAddresses(int indent, const AddressLists& lists = addressLists());

// The gate's decision for a client address (plain IPv4 text, or anything else for IPv6).
bool isAddressServed(std::string_view clientAddress, const AddressLists& lists = addressLists());

}  // namespace tavu
