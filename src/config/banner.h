#pragma once
#include <string>
#include <vector>

namespace tavu {

std::string splitArray2Rows(int indent, const std::vector<std::string>& items);
std::string splitString2Rows(int indent, int tabWidth, const std::string& text);
std::vector<std::string> getLocalIPs();
std::vector<std::string> makeSites(unsigned port, bool webdav);
std::vector<std::string> makeSites(unsigned port, bool webdav, bool tls,
                                   const std::vector<std::string>& addresses);
std::string bannerText();  // the whole start-up banner from the settings and tables
// The same banner with the given local addresses in place of the machine's.
std::string bannerText(const std::vector<std::string>& addresses);
void printBanner();  // to standard output, flushed

class Authority;
// One warning line (with its line break) when the guest may write or delete anywhere, naming
// the places as the banner does; empty otherwise.
std::string guestWarningText(const Authority& rules);
void printGuestWarning();  // to standard error, for the process-wide rules

}  // namespace tavu
