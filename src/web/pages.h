#pragma once
// The three HTML pages: a body made once at start-up, placed on every request into the page
// frame with the version, the newer-version note, the title and the jQuery build that suits
// the browser.
#include <optional>
#include <string>
#include <string_view>

#include "http/router.h"

namespace tavu {

// "jquery.min.1.11.3.js" for Internet Explorer 8 (its User-Agent holds "MSIE 8.0", in that
// letter case), "jquery.min.js" for everybody else.
std::string JqFile(std::string_view userAgent);

// Whether `latest` is newer than this program's version.
bool HasNewer(std::string_view latest);

// The body of page "filelist", "contact" or "donate", rendered from its template with the
// settings; empty when the template is missing.
std::string renderBody(std::string_view page);

struct FrameValues {
  std::string content;  // trusted HTML
  std::string version;
  bool hasNewer = false;
  std::string officeWebsite;
  std::string jqFile;
  std::string title;
};

struct FilledFrame {
  std::optional<std::string> page;
  std::string error;  // the template's parse error when there is no page
};

FilledFrame fillFrame(std::string_view frame, const FrameValues& values);

// The handler of one page, with its body made now.
http::Handler myRender(std::string_view page);

}  // namespace tavu
